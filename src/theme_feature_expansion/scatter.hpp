// get_theme_cluster_scatter_3d: the last day's full-day themes in (return, log turnover, net flow) space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme {

struct Scatter3d {
    std::vector<double> coords;   // n_stocks x 3: ret, log_amt, net_flow as extracted
    std::vector<int64_t> labels;  // -1 for a stock not clustered
    std::vector<double> centers;  // n_clusters x 3: mean of the members' finite coordinates
    size_t n_stocks = 0;
    size_t n_clusters = 0;
};

Result<Scatter3d> theme_cluster_scatter_3d(const MinuteCube& cube, uint64_t k, uint64_t n_threads);

}  // namespace qv::theme
