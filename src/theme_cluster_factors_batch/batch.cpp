/*
 * Computes theme factors for every segment and parameter combination and lays them side by side in
 * one stock-major matrix, with one name per column. Shapes are checked, combinations enumerated
 * and each segment clustered once per distinct k on the calling thread; then each (segment,
 * combination) block is computed in a private pool. The blocks are copied in task order, and the
 * first failing task's error is returned. Both public entry points wrap
 * theme_factors_over_segments.
 */
#include "theme_cluster_factors_batch/batch.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "theme_cluster_factors/factor_formulas.hpp"
#include "theme_cluster_factors/theme_pool.hpp"
#include "theme_cluster_factors_batch/cached_clustering.hpp"
#include "theme_cluster_factors_batch/factor_set.hpp"

namespace qv::theme {

namespace {

// The stock count comes from each segment's first feature matrix and must match across segments;
// segs[0] is read, so segs must be non-empty, which both callers ensure.
Status check_segments(const std::vector<SegmentInput>& segs, size_t& n_stocks, size_t& m) {
    for (size_t s = 0; s < segs.size(); ++s) {
        const auto& seg = segs[s];
        if (seg.features.empty()) return value_error("时段 " + seg.name + " 的features_list为空");
        const size_t r = seg.features[0].rows;
        if (s == 0) {
            n_stocks = r;
        } else if (r != n_stocks) {
            return value_error("股票数不一致: " + std::to_string(n_stocks) + " vs " + std::to_string(r));
        }
    }
    m = segs[0].micro.empty() ? 0 : segs[0].micro[0].cols;
    for (const auto& seg : segs) {
        QV_TRY_STATUS(check_day_inputs(seg.features, seg.micro, MicroCheck::Every));
        // One block width for every segment: a segment whose micro metrics differ would shift the columns.
        const size_t seg_m = seg.micro.empty() ? 0 : seg.micro[0].cols;
        if (seg_m != m)
            return value_error("时段 " + seg.name + " 的微观指标列数(" + std::to_string(seg_m) + ")与第一个时段(" +
                               std::to_string(m) + ")不一致");
    }
    return ok();
}

}  // namespace

Result<NamedFactors> theme_factors_over_segments(const std::vector<SegmentInput>& segs, const ParamGrid& grid,
                                                 uint64_t n_threads, NameForm form) {
    size_t n_stocks = 0, m = 0;
    QV_TRY_STATUS(check_segments(segs, n_stocks, m));
    QV_ASSIGN_OR_RETURN(auto combos, enumerate_combos(grid));
    const size_t width = block_width(m), n_combos = combos.size();
    size_t n_tasks = 0, n_cols = 0, n_values = 0;
    // For 2 segments, 3 combinations and m = 8, there are 6 tasks of width 32, 192 columns and 192
    // * n_stocks values; more than 2^40 values, or any overflow, is refused.
    if (__builtin_mul_overflow(segs.size(), n_combos, &n_tasks) || __builtin_mul_overflow(n_tasks, width, &n_cols) ||
        __builtin_mul_overflow(n_cols, n_stocks, &n_values) || n_values > (size_t{1} << 40))
        return memory_error("结果矩阵过大");

    NamedFactors out;
    out.factors.rows = n_stocks;
    out.factors.cols = n_cols;
    out.names.reserve(out.factors.cols);
    for (const auto& seg : segs)
        for (const auto& c : combos) append_combo_names(out.names, c, m, form, seg.name);
    out.factors.values.assign(n_values, std::numeric_limits<double>::quiet_NaN());
    // An empty grid returns n_stocks rows with no columns.
    if (n_tasks == 0) return out;

    // Clustering depends only on the day and k: once per segment and distinct k, on this thread.
    std::vector<uint64_t> ks = grid.k_values;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::vector<std::map<uint64_t, std::vector<CachedDayResult>>> clustered(segs.size());
    for (size_t s = 0; s < segs.size(); ++s)
        for (uint64_t k : ks) clustered[s][k] = cluster_days_chained(segs[s].features, k);

    QV_ASSIGN_OR_RETURN(auto arena, theme_pool(n_threads));
    // Each slot is written only by its own task, so the workers share no writable state.
    std::vector<Result<std::vector<double>>> blocks(n_tasks, std::vector<double>{});
    arena.parallel_for(0, n_tasks, [&](size_t task) {
        // Tasks are numbered segment-major: with 3 combinations, task 4 is segment 1, combination
        // 1.
        const size_t s = task / n_combos;
        const Combo& c = combos[task % n_combos];
        const auto& seg = segs[s];
        blocks[task] = compute_single_factor_set(clustered[s].at(c.k), seg.features, seg.micro, n_stocks,
                                                 c.threshold, seg.features.size(), *c.align, *c.metric, c.lookback);
    });
    const size_t cols = out.factors.cols;
    for (size_t task = 0; task < n_tasks; ++task) {
        // Results are checked in task order, so the error reported is the lowest-numbered failing
        // task's, whichever thread failed first.
        if (!blocks[task].ok()) return blocks[task].error();
        const auto& b = blocks[task].value();
        for (size_t i = 0; i < n_stocks; ++i)
            std::copy_n(b.data() + i * width, width, out.factors.values.data() + i * cols + task * width);
    }
    return out;
}

Result<NamedFactors> theme_cluster_factors_batch(std::vector<Matrix> features, std::vector<Matrix> micro,
                                                 const ParamGrid& grid, uint64_t n_threads) {
    // Checked before the move, so an empty list gets the single-function message rather than a
    // per-segment one.
    if (features.empty()) return value_error(kMsgEmptyFeatures);
    std::vector<SegmentInput> one(1);
    one[0].features = std::move(features);
    one[0].micro = std::move(micro);
    return theme_factors_over_segments(one, grid, n_threads, NameForm::Batch);
}

Result<NamedFactors> theme_cluster_factors_batch_multi_segments(const std::vector<SegmentInput>& segments,
                                                                const ParamGrid& grid, uint64_t n_threads) {
    // An empty list is refused here because theme_factors_over_segments reads the first segment.
    if (segments.empty()) return value_error("segments_data不能为空");
    return theme_factors_over_segments(segments, grid, n_threads, NameForm::MultiSegment);
}

}  // namespace qv::theme
