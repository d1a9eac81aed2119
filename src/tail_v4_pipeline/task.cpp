/*
 * Turns one source factor into screening results. The source matrix first passes a raw coverage
 * check; then it and an optional folded copy (absolute deviation from each date's mean) go through
 * the rolling rank transform into K derived factors, each backtested raw and after neutralization
 * at gaps 1 and 5. Each derived factor is screened by preflight statistics on its raw values, and
 * survivors are kept in the summary and IC lists of every stage and gap whose return or IC point
 * they reach. Eliminations are printed one whole line at a time.
 */
#include "tail_v4_pipeline/task.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "tail_v2_rank_roll_factor.hpp"
#include "tail_v4_pipeline/legacy_backtest.hpp"
#include "tail_v4_pipeline/legacy_neutralize.hpp"
#include "tail_v4_pipeline/source_loading.hpp"

namespace qv::tail_v4 {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A 2-D .npy array as a view, or an empty view with the array's real extents for the shape checks.
View2<float> view2(const NpyF32& a)
{
    // A missing second dimension gives zero columns, so a 1-D array fails the callers' shape
    // checks instead of being read as 2-D.
    return View2<float>::of(a.data.data(), a.shape.size() > 0 ? a.shape[0] : 0, a.shape.size() > 1 ? a.shape[1] : 0);
}

std::string fixed(double v, int digits)
{
    char buf[64];
    // Fixed-point with the given digits, e.g. fixed(0.5, 2) gives "0.50".
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_line(const std::string& s)
{
    const std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);  // one write: lines of different workers never mix
    std::fflush(stdout);
}

std::vector<std::string> derived_names(const std::string& input, const std::vector<uint64_t>& windows)
{
    // Order is smooth_1 first, then four statistics per window, so windows {5, 20} give 9 names;
    // names[k] labels slice k of the rank-roll block, so this order must match that block's
    // layout.
    std::vector<std::string> n{input + "_smooth_1"};
    for (uint64_t w : windows) {
        const std::string ws = std::to_string(w);
        n.push_back(input + "_mean_smooth_" + ws);
        n.push_back(input + "_max_smooth_" + ws);
        n.push_back(input + "_min_smooth_" + ws);
        n.push_back(input + "_std_smooth_" + ws);
    }
    return n;
}

struct Preflight {
    double majority = 0, zero = 0, nan = 0;
};

// For derived factor k: majority is each date's count of the most frequent finite value over all
// stocks, compared by bit pattern so 0.0 and -0.0 differ, averaged over all T dates; zero and nan
// are each date's shares among unrestricted stocks (restrict_ == 0), averaged only over dates that
// have any. A date with values {1, 1, 2, NaN} has majority 2.
Preflight preflight_stats(const std::vector<float>& B, size_t T, size_t N, size_t K, size_t k, View2<float> restrict_)
{
    Preflight p;
    // With no dates or stocks all three stay 0.
    if (T == 0 || N == 0) return p;
    double maj_sum = 0, zero_sum = 0, nan_sum = 0;
    size_t U = 0;
    std::unordered_map<uint32_t, uint64_t> counts;
    for (size_t t = 0; t < T; ++t) {
        uint64_t u = 0, nn = 0, z = 0, m = 0;
        counts.clear();
        for (size_t s = 0; s < N; ++s) {
            const float v = B[(t * N + s) * K + k];
            const bool fin = std::isfinite(v);
            if (restrict_(t, s) == 0.0f) {
                ++u;
                if (!fin) ++nn;
                else if (v == 0.0f) ++z;
            }
            if (fin) {
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                m = std::max(m, ++counts[bits]);
            }
        }
        maj_sum += static_cast<double>(m);
        if (u > 0) {
            ++U;
            nan_sum += static_cast<double>(nn) / static_cast<double>(u);
            zero_sum += static_cast<double>(z) / static_cast<double>(u);
        }
    }
    p.majority = maj_sum / static_cast<double>(T);
    if (U) {
        p.nan = nan_sum / static_cast<double>(U);
        p.zero = zero_sum / static_cast<double>(U);
    }
    return p;
}

IcRecord ic_record(const std::string& name, const LegacyBacktestResult& r) { return {name, r.dates, r.values}; }

bool pass(double hedge_ret, double ret_point, double ic_mean, double ic_point)
{
    // Either the hedged annualized return or the absolute IC mean must reach its point; a NaN
    // metric fails its side because comparisons with NaN are false.
    return hedge_ret >= ret_point || std::abs(ic_mean) >= ic_point;
}

}  // namespace

// m holds ten metrics in order: the five before date_size, date_size at index 5, then ratio_mean
// and the three hedge values.
SummaryRowRecord summary_from_row(const std::string& factor, const std::string& stage, int32_t gap,
                                  const std::string& source, const double* m)
{
    SummaryRowRecord r;
    r.factor_name = factor;
    r.stage = stage;
    r.gap = gap;
    r.source_factor = source;
    r.IC_mean = m[0];
    r.IR = m[1];
    r.annualized_return = m[2];
    r.sharpe_ratio = m[3];
    r.max_drawdown = m[4];
    // date_size arrives as a double and is clamped into int32: NaN becomes 0 and 3e9 becomes
    // INT32_MAX.
    const double ds = m[5];
    r.date_size = std::isnan(ds) ? 0
                  : ds >= 2147483647.0 ? INT32_MAX
                  : ds <= -2147483648.0 ? INT32_MIN
                                        : static_cast<int32_t>(ds);
    r.ratio_mean = m[6];
    r.hedge_annualized_return = m[7];
    r.hedge_annualized_sharpe_ratio = m[8];
    r.hedge_max_drawdown = m[9];
    return r;
}

Result<TailTaskResult> process_task(const TailTask& task, const SharedInputs& in)
{
    QV_ASSIGN_OR_RETURN(auto m, load_source_factor(task.path, in.dates, in.stocks));
    return process_task_with_values(task.name, std::move(m), in);
}

// M must hold T*N values laid out by date then stock; it is moved in and released once its
// rank-roll block is built.
Result<TailTaskResult> process_task_with_values(const std::string& S, std::vector<float> M, const SharedInputs& in)
{
    const size_t T = in.dates.size(), N = in.stocks.size();
    const View2<float> restrict_ = view2(in.restrict_), ret1 = view2(in.ret_gap1);
    TailTaskResult res;
    res.source_factor = S;

    // Raw coverage. Arrays smaller than the run's dates x stocks cannot be read that far: such a
    // run fails as the backtest's shape check would.
    if (restrict_.rows < T || restrict_.cols < N || ret1.rows < T || ret1.cols < N) return runtime_error(kLegacyBacktestShape);
    // Per date, u counts unrestricted stocks and c those among them with a non-NaN factor and a
    // finite gap-1 return; a date counts only with at least 10 such stocks, so u = 20, c = 15 adds
    // 0.75 while c = 9 is ignored.
    double cov_sum = 0;
    size_t qualifying = 0;
    for (size_t t = 0; t < T; ++t) {
        size_t u = 0, c = 0;
        for (size_t s = 0; s < N; ++s) {
            if (restrict_(t, s) != 0.0f) continue;
            ++u;
            if (!std::isnan(M[t * N + s]) && std::isfinite(ret1(t, s))) ++c;
        }
        if (u > 0 && c >= 10) {
            cov_sum += static_cast<double>(c) / static_cast<double>(u);
            ++qualifying;
        }
    }
    // With no qualifying date the rate is 1.0, so such a factor is never dropped by this check.
    const double rate = qualifying ? cov_sum / static_cast<double>(qualifying) : 1.0;
    if (rate < in.th.cover_rate) {
        print_line("[raw_cover] 剔除因子 " + S + "，原始覆盖率不达标: raw_cover_rate=" + fixed(rate, 4) + ", 标准>=" +
                   fixed(in.th.cover_rate, 4));
        res.eliminated_by_raw_cover = true;
        // Elimination is a successful result carrying only source_factor and this flag, not an
        // error.
        return res;
    }

    std::vector<std::pair<std::string, std::vector<float>>> inputs;
    inputs.emplace_back(S, std::move(M));
    if (in.fold) {
        const auto& X = inputs[0].second;
        // Per date, the mean of the finite values is summed in double and rounded to float, then
        // each finite value becomes its absolute distance from it; dates with no finite value stay
        // NaN.
        std::vector<float> Fm(T * N, kNaNf);
        for (size_t t = 0; t < T; ++t) {
            double sum = 0;
            size_t cnt = 0;
            for (size_t s = 0; s < N; ++s)
                if (std::isfinite(X[t * N + s])) sum += X[t * N + s], ++cnt;
            if (!cnt) continue;
            const float mu = static_cast<float>(sum / static_cast<double>(cnt));
            for (size_t s = 0; s < N; ++s)
                if (std::isfinite(X[t * N + s])) Fm[t * N + s] = std::abs(X[t * N + s] - mu);
        }
        // X refers into inputs and is not used after this emplace_back, which may reallocate the
        // vector.
        inputs.emplace_back(S + "_fold", std::move(Fm));
    }
    const auto& th = in.th;
    for (auto& [I, X] : inputs) {
        QV_ASSIGN_OR_RETURN(auto B, tail_v2::rank_roll_block_f32_with_parallel(X.data(), T, N, in.windows, false));
        // Swapping with an empty vector frees the input's memory; from here on only B is needed.
        std::vector<float>().swap(X);
        const auto names = derived_names(I, in.windows);
        const size_t K = names.size();
        res.derived_factor_count += K;
        // Strides (N*K, K, 1) put element (t, s, k) at (t*N + s)*K + k, the same indexing
        // preflight_stats uses on B.
        const View3<float> Bv{B.data(), T, N, K, static_cast<std::ptrdiff_t>(N * K), static_cast<std::ptrdiff_t>(K), 1};
        auto bt = [&](View3<float> blk, const NpyF32& r, const NpyF32& rs, uint64_t gap) {
            const View1<float> idx{in.index_ret.data.data(), in.index_ret.shape.empty() ? 0 : in.index_ret.shape[0], 1};
            return legacy_backtest_block_f32(blk, view2(r), view2(rs), restrict_, idx, in.dates, in.backtest_start, gap);
        };
        QV_ASSIGN_OR_RETURN(auto raw1, bt(Bv, in.ret_gap1, in.ret_sum_gap1, 1));
        QV_ASSIGN_OR_RETURN(auto raw5, bt(Bv, in.ret_gap5, in.ret_sum_gap5, 5));
        // Neutralization reads the raw block B, and preflight below reads B too, so both blocks
        // stay alive for the whole loop; in.style is dereferenced, so it must be set.
        QV_ASSIGN_OR_RETURN(auto Z, neutralize_block_legacy_exact(*in.style, Bv, in.dates, in.stocks, true, in.min_valid));
        const View3<float> Zv{Z.data(), T, N, K, static_cast<std::ptrdiff_t>(N * K), static_cast<std::ptrdiff_t>(K), 1};
        QV_ASSIGN_OR_RETURN(auto neu1, bt(Zv, in.ret_gap1, in.ret_sum_gap1, 1));
        QV_ASSIGN_OR_RETURN(auto neu5, bt(Zv, in.ret_gap5, in.ret_sum_gap5, 5));
        for (size_t k = 0; k < K; ++k) {
            const std::string& D = names[k];
            // Preflight is judged on raw values only, even though its outcome also decides the
            // neutralized results.
            const Preflight p = preflight_stats(B, T, N, K, k, restrict_);
            // All three limits must hold: majority at most its threshold, zero and NaN ratios
            // strictly below theirs.
            const bool maj_ok = p.majority <= th.majority_count_threshold;
            const bool zero_ok = p.zero < th.zero_max_threshold;
            const bool nan_ok = p.nan < th.nan_max_threshold;
            if (!(maj_ok && zero_ok && nan_ok)) {
                std::string reasons;
                auto add = [&](const std::string& r) { reasons += (reasons.empty() ? "" : "; ") + r; };
                // A NaN threshold fails its criterion without a counter or a reason.
                if (p.majority > th.majority_count_threshold) {
                    ++res.preflight_maj_failed_windows;
                    add("majority_count_mean=" + fixed(p.majority, 2) + ", 标准<=" + fixed(th.majority_count_threshold, 2));
                }
                if (p.zero >= th.zero_max_threshold) {
                    ++res.preflight_zero_failed_windows;
                    add("zero_ratio_mean=" + fixed(p.zero, 4) + ", 标准<" + fixed(th.zero_max_threshold, 4));
                }
                if (p.nan >= th.nan_max_threshold) {
                    ++res.preflight_nan_failed_windows;
                    add("nan_ratio_mean=" + fixed(p.nan, 4) + ", 标准<" + fixed(th.nan_max_threshold, 4));
                }
                print_line("[preflight] 剔除因子 " + D + "，该因子指标不达标: " + reasons);
                continue;
            }
            // Set once any derived factor passes preflight, whether or not it then reaches a
            // backtest point.
            res.any_window_passed_preflight = true;
            auto R1 = summary_from_row(D, "rolled", 1, I, raw1[k].metrics);
            auto R5 = summary_from_row(D, "rolled", 5, I, raw5[k].metrics);
            auto N1 = summary_from_row(D, "neu", 1, I, neu1[k].metrics);
            auto N5 = summary_from_row(D, "neu", 5, I, neu5[k].metrics);
            const bool p_raw1 = pass(R1.hedge_annualized_return, th.ret_point_gap1, R1.IC_mean, th.ic_point_gap1);
            const bool p_raw5 = pass(R5.hedge_annualized_return, th.ret_point_gap5, R5.IC_mean, th.ic_point_gap5);
            const bool p_neu1 = pass(N1.hedge_annualized_return, th.ret_point_neu_gap1, N1.IC_mean, th.ic_point_neu_gap1);
            const bool p_neu5 = pass(N5.hedge_annualized_return, th.ret_point_neu_gap5, N5.IC_mean, th.ic_point_neu_gap5);
            // passed needs only one of the four stage and gap results to reach its point.
            if (p_raw1 || p_raw5 || p_neu1 || p_neu5) res.passed = true;
            if (p_raw1) {
                res.raw_summary_gap1.push_back(std::move(R1));
                res.raw_ic_gap1.push_back(ic_record(D, raw1[k]));
            }
            if (p_raw5) {
                res.raw_summary_gap5.push_back(std::move(R5));
                res.raw_ic_gap5.push_back(ic_record(D, raw5[k]));
            }
            if (p_neu1) res.neu_summary_gap1.push_back(std::move(N1));
            if (p_neu5) res.neu_summary_gap5.push_back(std::move(N5));
            // A neutralized IC series is kept when either the raw or the neutralized result of
            // that gap passes, so the neu_ic lists can hold factors missing from neu_summary; raw
            // IC lists follow the raw pass alone.
            if (p_raw1 || p_neu1) res.neu_ic_gap1.push_back(ic_record(D, neu1[k]));
            if (p_raw5 || p_neu5) res.neu_ic_gap5.push_back(ic_record(D, neu5[k]));
        }
    }
    return res;
}

}  // namespace qv::tail_v4
