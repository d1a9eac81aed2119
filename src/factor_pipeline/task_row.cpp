/*
 * Computes the factor row of one (date, code) task, exactly L floats, for either built-in
 * pipeline. compute_task_row dispatches on the pipeline name, and any name other than
 * observable_order takes the order-pair path. Each path reads its inputs, turns every metric
 * matrix into features through append_block, and puts NaN where data or a computation is missing,
 * recording the reason in `why` when one is given. fit_to then cuts or pads the row to L.
 */
#include "factor_pipeline/task_row.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "fast_csv_reader.hpp"
#include "features.hpp"
#include "observable_order_metrics.hpp"
#include "order_pair_metrics_pipeline.hpp"

namespace qv::factor_pipeline {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
namespace oom = observable_order_metrics;

void append_nan(std::vector<float>& row, uint64_t n) { row.insert(row.end(), n, kNaN); }

std::vector<std::string> make_col_names() {
    // Each base name passed to stat_bases becomes five columns, one per statistic.
    static const char* const kStats[] = {"mean", "std", "skew", "ac1", "trend"};
    std::vector<std::string> names;
    auto stat_bases = [&](std::initializer_list<const char*> bases) {
        for (const char* b : bases)
            for (const char* s : kStats) names.push_back(std::string(b) + "_" + s);
    };
    stat_bases({"imb1", "imb1_5", "imb1_10", "imb6_10"});
    stat_bases({"vt_same", "vt_opp", "vs_same", "vs_opp", "r10_det", "r10_abs", "r20_det", "r20_abs"});
    for (const char* p : {"pvol", "ivstd", "ivtrend", "s10sd", "s10sad", "s10od", "s10sad2", "s10dd", "s10dda",
                          "s10addd", "s10adda", "s20d", "s20ad"})
        names.emplace_back(p);
    stat_bases({"od_raw", "od_abs"});
    stat_bases({"br"});
    stat_bases({"ct_b", "ct_s", "ct_d", "ct_da", "ct_a"});
    stat_bases({"am_b", "am_s", "am_d", "am_da", "am_a"});
    for (const char* p : {"tr_d", "tr_ad", "bu_d", "bu_ad", "se_d", "se_ad", "bs_dd", "bs_dda", "btr"})
        names.emplace_back(p);
    // The counts are 20 imbalance, 40 volume and return, 13 single, 10 order-direction, 5 br, 25
    // ct, 25 am and 9 trailing columns, 147 in all, which must equal kRowWidth.
    if (names.size() != oom::kRowWidth) throw std::logic_error("observable-order column names are not 147");
    return names;
}

// Feature values of one matrix, or the block of NaN a matrix without rows stands for.
void append_block(std::vector<float>& row, const std::vector<float>& m, uint64_t rows, uint64_t cols,
                  const std::vector<std::string>& names, bool tail_means, uint64_t nan_block) {
    // A matrix without rows adds nan_block NaN in place of its features, so later blocks keep
    // their positions.
    if (rows == 0) {
        append_nan(row, nan_block);
        return;
    }
    // Row-major view: rows are cols elements apart and columns 1 apart.
    View2<float> v{m.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    auto fs = features::get_features_factors_varnel_full(v, names, tail_means);
    row.insert(row.end(), fs.values.begin(), fs.values.end());
}

void fit_to(std::vector<float>& row, uint64_t L) {
    // With L = 5, a row of 7 values keeps its first 5 and a row of 3 gets 2 NaN appended.
    if (row.size() > L) row.resize(L);
    else append_nan(row, L - row.size());
}

void set_reason(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

std::vector<float> observable_order_row(int64_t date, const std::string& code, const PipelineParams& p,
                                        uint64_t L, std::string* why) {
    oom::ObservableOrderParams op;
    op.drop_min = p.drop_min;
    op.rolling_n = p.rolling_n;
    op.autocorr_lag = p.autocorr_lag;
    op.q = static_cast<float>(p.q);
    op.forward_sec = static_cast<float>(p.forward_sec);
    op.pre_minutes = static_cast<float>(p.pre_minutes);
    auto groups = oom::compute_observable_order_metrics(code, date, op);
    if (!groups.ok()) {
        set_reason(why, groups.error().message);
        // A metrics failure gives a whole row of NaN with the error text as the reason.
        return std::vector<float>(L, kNaN);
    }

    const auto& kept = oom::keep_cols();
    const auto& all_names = build_col_names();
    std::vector<std::string> names;
    names.reserve(kept.size());
    // `names` lists the kept columns' names in kept order, matching the columns of the filtered
    // matrices.
    for (uint64_t k : kept) names.push_back(all_names[k]);
    const uint64_t k = kept.size();

    std::vector<float> row;
    row.reserve(std::max<uint64_t>(kObservableRowLength, std::min<uint64_t>(L, kObservableRowLength * 2)));
    for (const auto& g : *groups) {
        auto S = filter_array2(g.seg_flat, g.seg_rows, kept);
        auto P = filter_array2(g.pre5_flat, g.pre5_rows, kept);
        const uint64_t ns = g.seg_rows, np = g.pre5_rows;
        // The difference and absolute-difference blocks need segment and pre-window tables with
        // the same nonzero row count; otherwise nd is 0 and both blocks become NaN.
        const bool paired = ns > 0 && np > 0 && ns == np;
        std::vector<float> D, E;
        if (paired) {
            D.resize(S.size());
            E.resize(S.size());
            for (size_t i = 0; i < S.size(); ++i) {
                D[i] = S[i] - P[i];
                E[i] = std::fabs(D[i]);
            }
        }
        const uint64_t nd = paired ? ns : 0;
        // Each group adds four blocks in this order: segment, pre-window, difference, absolute
        // difference.
        append_block(row, S, ns, k, names, false, kObservableBlock);
        append_block(row, P, np, k, names, false, kObservableBlock);
        append_block(row, D, nd, k, names, false, kObservableBlock);
        append_block(row, E, nd, k, names, false, kObservableBlock);
    }
    fit_to(row, L);
    return row;
}

std::vector<float> order_pair_row(int64_t date, const std::string& code, const PipelineParams& p,
                                  std::span<const int64_t> trading_days, uint64_t L, std::string* why) {
    using fast_csv_reader::read_trade_fast_inner;
    const std::vector<float> nan_row(L, kNaN);
    // Today's trades are read first, and a read failure gives the NaN row with the reader's
    // message.
    auto today = read_trade_fast_inner(code, date, false, true, fast_csv_reader::kWholeFileOnly);
    if (!today.ok()) {
        set_reason(why, today.error().message);
        return nan_row;
    }
    // trading_days must be sorted; i is the first day not before date, so trading_days[i - 1] is
    // the last trading day strictly before it: with days {5, 8, 9}, date 8 gives i = 1 and
    // previous day 5, and so does date 7.
    const auto i = static_cast<size_t>(std::lower_bound(trading_days.begin(), trading_days.end(), date) -
                                       trading_days.begin());
    // A date on or before the first calendar day has no previous trading day.
    if (i == 0) {
        set_reason(why, "交易日历中没有 " + std::to_string(date) + " 之前的交易日");
        return nan_row;
    }
    auto prev = read_trade_fast_inner(code, trading_days[i - 1], false, true, fast_csv_reader::kWholeFileOnly);
    if (!prev.ok()) {
        set_reason(why, "前一交易日 " + std::to_string(trading_days[i - 1]) + ": " + prev.error().message);
        return nan_row;
    }

    // Both metric versions take today's and the previous day's trades, each with its own
    // tolerance.
    auto m1 = order_pair_pipeline::calculate_order_pair_metrics_more_inner(*today, *prev, p.tolerance_v1);
    auto m2 = order_pair_pipeline::calculate_order_pair_metrics_more_v2_inner(*today, *prev, p.tolerance_v2);
    std::vector<float> row;
    for (auto* m : {&m1, &m2}) {
        // A day the metrics refuse (no trades to pair) has no pairs: its half is NaN.
        const uint64_t rows = m->ok() ? (*m)->rows : 0;
        const uint64_t cols = rows ? (*m)->names.size() : 0;
        std::vector<float> f;
        if (rows) {
            f.resize((*m)->values.size());
            std::transform((*m)->values.begin(), (*m)->values.end(), f.begin(),
                           [](double v) { return static_cast<float>(v); });
        }
        // tail_means is true on this path and false for observable_order.
        append_block(row, f, rows ? rows : 0, cols, rows ? (*m)->names : std::vector<std::string>{}, true, L / 2);
    }
    // Every stored row holds exactly L values, so a short row never gets zeros in its last columns.
    fit_to(row, L);
    return row;
}

}  // namespace

const std::vector<std::string>& build_col_names() {
    // Built once on first use; a function-local static is initialised only once even when threads
    // call this concurrently.
    static const std::vector<std::string> names = make_col_names();
    return names;
}

std::vector<float> filter_array2(std::span<const float> values, uint64_t rows, std::span<const uint64_t> kept) {
    if (rows > 0) {
        uint64_t last = 0;
        for (uint64_t k : kept) last = std::max(last, k);
        // Guards oom::filter_cols: the largest kept index in the last row must lie inside values,
        // so with rows = 2, kRowWidth 147 and largest index 10, values needs at least 158
        // elements.
        if (!kept.empty() && (rows - 1) * oom::kRowWidth + last >= values.size())
            throw std::logic_error("metric table shorter than its row count");
    }
    return oom::filter_cols(values, rows, kept);
}

std::vector<float> compute_task_row(int64_t date, const std::string& code, const std::string& pipeline,
                                    const PipelineParams& params, std::span<const int64_t> trading_days,
                                    uint64_t L, std::string* why) {
    // `why` is cleared first, so a task that sets no reason leaves it empty.
    if (why) why->clear();
    if (pipeline == kObservableOrder) return observable_order_row(date, code, params, L, why);
    return order_pair_row(date, code, params, trading_days, L, why);
}

}  // namespace qv::factor_pipeline
