// Theme factors over parameter grids: every day clustered once per k on the calling thread, then
// the factor set of every (segment, combination) pair in a private pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "theme_cluster_factors/matrix.hpp"
#include "theme_cluster_factors/theme_cluster_factors.hpp"
#include "theme_cluster_factors_batch/factor_names.hpp"

namespace qv::theme {

struct SegmentInput {
    std::string name;
    std::vector<Matrix> features;  // one per day, oldest first
    std::vector<Matrix> micro;     // one per day, or empty
};

struct NamedFactors {
    FactorMatrix factors;
    std::vector<std::string> names;
};

// Segments side by side, each with the combinations in order, each with its block of 16 + 2m columns.
// The segments are checked first (stock counts, shapes, micro-metric widths).
Result<NamedFactors> theme_factors_over_segments(const std::vector<SegmentInput>& segments, const ParamGrid& grid,
                                                 uint64_t n_threads, NameForm form);

// theme_cluster_factors_batch: one unnamed segment, batch-form names.
Result<NamedFactors> theme_cluster_factors_batch(std::vector<Matrix> features, std::vector<Matrix> micro,
                                                 const ParamGrid& grid, uint64_t n_threads);

// theme_cluster_factors_batch_multi_segments: multi-segment names.
Result<NamedFactors> theme_cluster_factors_batch_multi_segments(const std::vector<SegmentInput>& segments,
                                                                const ParamGrid& grid, uint64_t n_threads);

}  // namespace qv::theme
