// Following themes from one day to the next: each day's clusters are matched to the previous day's
// (by overlap of members or by a minimum-cost assignment of centre distances), and a stock's theme
// label on day t is the previous-day cluster its cluster was matched to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "theme_cluster_factors/day_clustering.hpp"
#include "theme_cluster_factors/distance.hpp"

namespace qv::theme {

struct AlignParams {
    bool overlap = false;  // exactly "overlap"; any other text is the assignment alignment
    Metric metric = Metric::Euclidean;
    double threshold = -1.0;  // > 0 switches the new-theme rule on (assignment alignment only)
    CosineRule cosine = CosineRule::ZeroBelowFloor;
};

AlignParams align_params(std::string_view method, std::string_view metric, double threshold, CosineRule cosine);

// Minimum-cost assignment of an n x n cost matrix (row-major): result[i] is the column of row i.
std::vector<size_t> hungarian(const std::vector<double>& cost, size_t n);

// Mapping of day `cur`'s clusters (k entries) onto day `prev`'s.
std::vector<uint64_t> align_day(const DayClustering& cur, const DayClustering& prev, const AlignParams& p);

// Theme labels T[t][i] of every day (kExcluded for a stock not clustered that day).
std::vector<std::vector<uint64_t>> theme_labels(std::span<const DayClustering> days, size_t n_stocks,
                                                const AlignParams& p);

}  // namespace qv::theme
