/*
 * Turns the minute cube into per-segment inputs and runs the multi-segment batch. It checks every
 * bound first. It then derives each segment's daily feature and micro matrices for every day,
 * oldest first. Finally it passes them to theme_factors_over_segments with segment-form names.
 */
#include "theme_cluster_factors_batch/from_minute.hpp"

#include "theme_cluster_factors_batch/minute_features.hpp"

namespace qv::theme {

Result<NamedFactors> theme_cluster_factors_from_minute(const MinuteCube& cube, const std::vector<std::string>& segments,
                                                       const std::vector<std::pair<uint64_t, uint64_t>>& bounds,
                                                       const ParamGrid& grid, uint64_t n_threads) {
    if (segments.size() != bounds.size()) return value_error(kMsgSegmentsLength);
    if (cube.n_fields < kMinuteFeatureFields) return value_error("minute_data字段数不足，至少需要20列");
    if (cube.n_days == 0) return value_error(kMsgCubeNoDays);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto [start, end] = bounds[i];
        // With n_minutes 240: [0, 120) passes. [120, 120) also passes, since start < 240 and end
        // >= 1. [240, 240) fails on start < n_minutes, and [0, 0) fails on end >= 1. These rules
        // keep the reads of minute start and minute end - 1 inside the day.
        if (!(start < cube.n_minutes && start <= end && end <= cube.n_minutes && end >= 1))
            return value_error("时段 " + segments[i] + " 的分钟范围无效: [" + std::to_string(start) + ", " +
                               std::to_string(end) + "), 需要 start < " + std::to_string(cube.n_minutes) +
                               " 且 start <= end <= " + std::to_string(cube.n_minutes));
    }
    std::vector<SegmentInput> segs(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        segs[i].name = segments[i];
        for (size_t d = 0; d < cube.n_days; ++d) {
            auto [feat, micro] = minute_segment_features(DayBlock::of(cube, d), bounds[i].first, bounds[i].second);
            segs[i].features.push_back(std::move(feat));
            segs[i].micro.push_back(std::move(micro));
        }
    }
    // With no segments the driver is not called. The result has n_stocks rows, zero columns and no
    // names.
    if (segs.empty()) {
        NamedFactors out;
        out.factors.rows = cube.n_stocks;
        return out;
    }
    return theme_factors_over_segments(segs, grid, n_threads, NameForm::Segment);
}

}  // namespace qv::theme
