/*
 * Computes the legacy screening metrics for each factor of a (T, N, F) float block against
 * per-stock returns, restrictions and an index return series. Each factor is first checked for
 * enough distinct values. Next it keeps the dates after the backtest start whose previous date has
 * any finite value. It then walks those usable dates, recording a rank IC at the end of each block
 * of `gap` dates and the mean return of each of ten deciles. The long side is picked once from the
 * summed extreme deciles, and the IC, long-short and index-hedged series reduce to the ten metrics
 * in the order that LegacyBacktestResult declares.
 */
#include "tail_v4_pipeline/legacy_backtest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "tail_v2_backtest_block.hpp"

namespace qv::tail_v4 {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The square root of 250; daily statistics are annualised over 250 periods, as the 250 multipliers
// further down also assume.
constexpr double kSqrt250 = 15.811388300841896;

// Sample Sharpe ratio (divisor m - 1), NaN for fewer than two entries or a flat series.
double sample_sharpe(const std::vector<double>& x)
{
    // NaN entries are skipped in both passes, and m counts only the non-NaN ones, so {0.01, NaN}
    // gives m = 1 and returns NaN.
    double s = 0;
    size_t m = 0;
    for (double v : x)
        if (!std::isnan(v)) s += v, ++m;
    if (m < 2) return kNaN;
    const double mu = s / static_cast<double>(m);
    double q = 0;
    for (double v : x)
        if (!std::isnan(v)) q += (v - mu) * (v - mu);
    const double var = q / static_cast<double>(m - 1);
    // Catches a NaN variance, for instance one produced by infinite entries.
    if (!(var >= 0)) return kNaN;
    const double sd = std::sqrt(var);
    // A near-zero spread counts as flat and gives NaN rather than a huge ratio.
    if (sd <= 1e-12) return kNaN;
    return mu / sd * kSqrt250;
}

// Drawdown of the cumulative sum with the peak starting at 0.
double drawdown_from_zero(const std::vector<double>& x)
{
    // NaN entries leave cum unchanged but still update peak and mdd. Example {-1, 2, -3}: cum -1
    // gives mdd 1, cum 1 raises peak to 1, cum -2 gives mdd 3, so the result is 3.
    double cum = 0, peak = 0, mdd = 0;
    for (double v : x) {
        if (!std::isnan(v)) cum += v;
        peak = std::max(peak, cum);
        mdd = std::max(mdd, peak - cum);
    }
    return mdd;
}

LegacyBacktestResult empty_result()
{
    LegacyBacktestResult r;
    // Every metric is NaN, and dates and values stay empty.
    std::fill(std::begin(r.metrics), std::end(r.metrics), kNaN);
    return r;
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

std::vector<uint64_t> ordinal_ranks(const float* v, size_t n)
{
    std::vector<uint64_t> idx(n);
    std::iota(idx.begin(), idx.end(), uint64_t{0});
    // NaN sorts after every number and NaNs tie with each other; the stable sort keeps equal
    // values in index order, so ties get distinct ranks. Example {3, 1, NaN, 1} gives ranks {2, 0,
    // 3, 1}.
    std::stable_sort(idx.begin(), idx.end(), [&](uint64_t a, uint64_t b) {
        const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
        if (na || nb) return !na && nb;
        return v[a] < v[b];
    });
    std::vector<uint64_t> r(n);
    // Inverts the sorted permutation: the element at sorted position p gets rank p.
    for (size_t p = 0; p < n; ++p) r[idx[p]] = p;
    return r;
}

Result<int32_t> timestamp_ns_to_date_key(int64_t ns)
{
    // Floor divisions, so instants before the epoch land on the previous day.
    int64_t s = ns / 1000000000;
    // Example: ns = -1 gives s = 0 with remainder -1, so s becomes -1. Then d becomes -1, the date
    // is 1969-12-31 and the key is 19691231.
    if (ns % 1000000000 < 0) --s;
    int64_t d = s / 86400;
    if (s % 86400 < 0) --d;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{d}}};
    // year_month_day reports not ok for day counts outside its representable years.
    if (!ymd.ok()) return value_error("无效 timestamp 纳秒值: " + std::to_string(ns));
    return static_cast<int32_t>(static_cast<int>(ymd.year()) * 10000 + static_cast<int>(unsigned(ymd.month())) * 100 +
                                static_cast<int>(unsigned(ymd.day())));
}

Result<std::vector<LegacyBacktestResult>> legacy_backtest_block_f32(View3<float> block, View2<float> ret,
                                                                    View2<float> ret_sum, View2<float> restrict_,
                                                                    View1<float> index_ret,
                                                                    const std::vector<int32_t>& dates,
                                                                    int32_t backtest_start, uint64_t gap)
{
    const size_t T = block.d0, N = block.d1, F = block.d2;
    auto same = [&](const View2<float>& v) { return v.rows == T && v.cols == N; };
    // ret, ret_sum and restrict_ must all be (T, N), and index_ret and dates must have T entries.
    if (!same(ret) || !same(ret_sum) || !same(restrict_) || index_ret.size != T || dates.size() != T)
        return value_error(kLegacyBacktestShape);
    std::vector<LegacyBacktestResult> out;
    out.reserve(F);
    if (F == 0) return out;
    if (gap == 0) gap = std::numeric_limits<uint64_t>::max();  // one block, no period ICs
    for (size_t f = 0; f < F; ++f) {
        // With one date or fewer, no date has a previous date to take factor values from.
        if (T <= 1 || N == 0) {
            out.push_back(empty_result());
            continue;
        }
        // Distinct finite values of every date but the last, by bit pattern; ten are enough.
        std::unordered_set<uint32_t> seen;
        for (size_t t = 0; t + 1 < T && seen.size() < 10; ++t)
            for (size_t s = 0; s < N && seen.size() < 10; ++s) {
                const float v = block(t, s, f);
                if (!finite(v)) continue;
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                seen.insert(bits);
            }
        // Fewer than ten distinct finite values, for example a binary or constant factor, leaves
        // the whole result NaN. Positive and negative zero count as two values because bit
        // patterns are compared.
        if (seen.size() <= 9) {
            out.push_back(empty_result());
            continue;
        }
        std::vector<size_t> usable;
        // The factor is read on the previous date d - 1 and the return on d, so d starts at 1. The
        // date itself must lie strictly after backtest_start.
        for (size_t d = 1; d < T; ++d) {
            if (!(dates[d] > backtest_start)) continue;
            bool any = false;
            for (size_t s = 0; s < N && !any; ++s) any = finite(block(d - 1, s, f));
            if (any) usable.push_back(d);
        }
        if (usable.empty()) {
            out.push_back(empty_result());
            continue;
        }
        const size_t U = usable.size();
        LegacyBacktestResult r;
        std::vector<double> ic64;
        // dec[g][k] is decile g's mean return on usable date k. It stays 0 where the date has
        // fewer than ten stocks, and coverage stays NaN there.
        std::vector<std::vector<double>> dec(10, std::vector<double>(U, 0.0));
        std::vector<double> coverage(U, kNaN);
        size_t Y = 0;
        std::vector<float> fv, rv, sv;
        std::vector<size_t> order;
        for (size_t k = 0; k < U; ++k) {
            const size_t d = usable[k];
            // The factor row is frozen for each block of gap usable dates. With gap 5, k = 0..4
            // read row usable[0] - 1 and k = 5..9 read row usable[5] - 1. The restriction is read
            // on that same frozen row.
            if (k % gap == 0) Y = d - 1;
            fv.clear(), rv.clear(), sv.clear();
            for (size_t s = 0; s < N; ++s) {
                const float x = block(Y, s, f), rs = restrict_(Y, s), rt = ret(d, s);
                // A stock is kept only if its factor, restriction and return are finite and the
                // restriction is exactly zero. ret_sum is not filtered, so a NaN there ranks after
                // every number.
                if (!finite(x) || !finite(rs) || rs != 0.0f || !finite(rt)) continue;
                fv.push_back(x);
                rv.push_back(rt);
                sv.push_back(ret_sum(d, s));
            }
            const size_t n = fv.size();
            // The IC is taken on the last date of each block (k = 4, 9, … for gap 5) and stamped
            // with that date. It ranks ret_sum on that date against the frozen factor row.
            if ((k + 1) % gap == 0) {
                double ic = kNaN;
                if (n >= 2) {
                    auto ra = ordinal_ranks(sv.data(), n), rb = ordinal_ranks(fv.data(), n);
                    double S = 0;
                    for (size_t i = 0; i < n; ++i) {
                        const int64_t dd = static_cast<int64_t>(ra[i]) - static_cast<int64_t>(rb[i]);
                        S += static_cast<double>(dd * dd);
                    }
                    const double nd = static_cast<double>(n);
                    // Spearman's formula on ordinal ranks. For n = 3, equal rankings give S = 0
                    // and ic = 1, while reversed rankings give S = 8 and ic = 1 - 48/24 = -1.
                    ic = 1.0 - 6.0 * S / ((nd * nd - 1.0) * nd);
                }
                r.dates.push_back(dates[d]);
                ic64.push_back(ic);
                r.values.push_back(static_cast<float>(ic));
            }
            // Deciles need at least ten stocks, but the IC above is recorded even when n is
            // smaller.
            if (n < 10) continue;
            size_t Z = 0;
            // Z counts stocks unrestricted on the previous date d - 1, not on the frozen row,
            // whatever their finiteness. Coverage is then kept stocks over Z.
            for (size_t s = 0; s < N; ++s) Z += restrict_(d - 1, s) == 0.0f;
            if (Z > 0) coverage[k] = static_cast<double>(n) / static_cast<double>(Z);
            order.resize(n);
            std::iota(order.begin(), order.end(), size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fv[a] < fv[b]; });
            double sum[10] = {};
            uint64_t cnt[10] = {};
            const double nd = static_cast<double>(n);
            for (size_t i = 0; i < n;) {
                size_t j = i + 1;
                while (j < n && fv[order[j]] == fv[order[i]]) ++j;
                // The average 1-based rank of the tie group [i, j): positions i+1 through j
                // average to (i + 1 + j) / 2.
                const double rank = (static_cast<double>(i) + 1.0 + static_cast<double>(j)) / 2.0;
                // Example with n = 20: rank 1 goes to decile 0, ranks 2 and 3 to decile 1, and
                // ranks 18 to 20 to decile 9 because of the cap. A whole tie group always lands in
                // one decile.
                const size_t g = std::min<size_t>(static_cast<size_t>(std::floor((rank / nd) * 10.0)), 9);
                for (size_t q = i; q < j; ++q) {
                    sum[g] += static_cast<double>(rv[order[q]]);
                    ++cnt[g];
                }
                i = j;
            }
            for (size_t g = 0; g < 10; ++g) dec[g][k] = cnt[g] ? sum[g] / static_cast<double>(cnt[g]) : 0.0;
        }
        const double s0 = std::accumulate(dec[0].begin(), dec[0].end(), 0.0);
        const double s9 = std::accumulate(dec[9].begin(), dec[9].end(), 0.0);
        // The extreme decile with the larger summed return over all dates is the long side for the
        // whole sample; when the sums are equal, decile 9 is long.
        const auto& lng = s0 > s9 ? dec[0] : dec[9];
        const auto& sht = s0 > s9 ? dec[9] : dec[0];
        std::vector<double> LS(U), H(U);
        for (size_t k = 0; k < U; ++k) {
            LS[k] = lng[k] - sht[k];
            H[k] = lng[k] - static_cast<double>(index_ret[usable[k]]);
        }
        // IC_mean and IR as the block backtest computes them.
        const double icm = tail_v2::finite_mean(ic64);
        double ir = kNaN;
        if (!std::isnan(icm)) {
            double q = 0;
            size_t m = 0;
            for (double v : ic64)
                if (!std::isnan(v)) q += (v - icm) * (v - icm), ++m;
            // Divides by m (population variance), unlike sample_sharpe, which divides by m - 1.
            const double var = q / static_cast<double>(m);
            if (var >= 0 && std::sqrt(var) > 1e-12)
                ir = std::sqrt(250.0 / static_cast<double>(gap)) * std::abs(icm) / std::sqrt(var);
        }
        r.metrics[0] = icm;
        r.metrics[1] = ir;
        r.metrics[2] = 250.0 * tail_v2::finite_mean(LS);
        r.metrics[3] = sample_sharpe(LS);
        r.metrics[4] = drawdown_from_zero(LS);
        // date_size is the count of usable dates, including those too thin for deciles.
        r.metrics[5] = static_cast<double>(U);
        r.metrics[6] = tail_v2::finite_mean(coverage);
        r.metrics[7] = 250.0 * tail_v2::finite_mean(H);
        r.metrics[8] = sample_sharpe(H);
        r.metrics[9] = drawdown_from_zero(H);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qv::tail_v4
