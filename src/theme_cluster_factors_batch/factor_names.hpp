// Parameter grids of the batch theme functions and the column names of their factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::theme {

struct ParamGrid {
    std::vector<uint64_t> k_values;
    std::vector<std::string> align_methods;
    std::vector<std::string> distance_metrics;
    std::vector<double> distance_thresholds;
    std::vector<uint64_t> lookback_values;
};

// One parameter combination, by reference into its grid.
struct Combo {
    uint64_t k;
    const std::string* align;
    const std::string* metric;
    double threshold;
    uint64_t lookback;
};

// k outermost, lookback innermost, list order and duplicates kept; none when any list is empty.
// Fails with MemoryError when the product of the list lengths does not fit in memory at all.
Result<std::vector<Combo>> enumerate_combos(const ParamGrid& grid);

// The distance threshold as it appears in names: "None" below zero, else the shortest decimal that reads
// back exactly, never with an exponent ("0.0000001", "2", "-0", "NaN", "inf").
std::string threshold_text(double t);

enum class NameForm {
    Batch,         // "__k5_hungarian_euclidean_None_3"
    MultiSegment,  // the batch tag + "__" + segment
    Segment,       // "__k5_hungarian_euclidean_None_lb3__" + segment
};

// The 16 + 2m names of one combination's block; micro metrics past the eighth are named "unknown".
void append_combo_names(std::vector<std::string>& out, const Combo& c, size_t m, NameForm form,
                        std::string_view segment = {});

// get_theme_cluster_factor_names: the segment-form names of every segment and combination, m = 8.
Result<std::vector<std::string>> theme_cluster_factor_names(const std::vector<std::string>& segments,
                                                            const ParamGrid& grid);

}  // namespace qv::theme
