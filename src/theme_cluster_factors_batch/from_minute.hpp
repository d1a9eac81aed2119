// theme_cluster_factors_from_minute: the segments' daily feature and micro-metric matrices derived from
// the minute cube, then the multi-segment batch with segment-form names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "theme_cluster_factors_batch/batch.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme {

inline constexpr const char* kMsgSegmentsLength = "segments和segment_bounds长度不一致";

// Checks the cube and the bounds (a segment [start, end) must lie within the day and not be empty at
// minute 0) before anything is computed.
Result<NamedFactors> theme_cluster_factors_from_minute(const MinuteCube& cube, const std::vector<std::string>& segments,
                                                       const std::vector<std::pair<uint64_t, uint64_t>>& bounds,
                                                       const ParamGrid& grid, uint64_t n_threads);

}  // namespace qv::theme
