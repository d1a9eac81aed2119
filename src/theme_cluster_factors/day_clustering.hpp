// One trading day's clustering of stocks into themes, and the per-cluster statistics the theme
// factors read (columns 0 to 3 of a day's feature matrix: daily_return, intraday_vol,
// log_total_amt, act_buy_ratio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "theme_cluster_factors/kmeans.hpp"
#include "theme_cluster_factors/matrix.hpp"

namespace qv::theme {

// Feature columns the statistics read.
inline constexpr size_t kMinFeatureColumns = 4;

struct ClusterStats {
    std::vector<double> count;
    std::vector<double> mean_daily_return;   // finite column-0 sum / count
    std::vector<double> std_daily_return;    // sample std of the finite column-0 values
    std::vector<double> sum_log_total_amt;   // finite column-2 sum (not divided)
    std::vector<double> mean_act_buy_ratio;  // finite column-3 sum / count
    std::vector<double> mean_intraday_vol;   // finite column-1 sum / count
};

// A day's clustering (the engine's and the warm-started batch form share this record).
struct DayClustering {
    std::vector<uint64_t> labels;         // one per stock; kExcluded for a stock not clustered
    ClusterStats stats;                   // over `k` clusters of the raw clustered rows
    std::vector<uint64_t> valid_indices;  // rows that took part, increasing
    Matrix centers;                       // k x d, standardised; one zero row for a day without usable rows
    Matrix features;                      // the clustered raw rows, in valid_indices order
    uint64_t k = 0;                       // clusters formed
};

// Rows r < x.rows of a matrix with at least kMinFeatureColumns columns take labels[r]; labels at or
// above n_clusters are left out.
ClusterStats compute_cluster_stats(const Matrix& x, std::span<const uint64_t> labels, size_t n_clusters);

// Clusters the rows of a day whose values are all finite (standardised column by column) into
// max(min(k, n_valid), 1) clusters by the day rule's restarts, with an optional warm start tried
// first. A day without such rows gives labels all kExcluded, one zero centre row and k = 0.
// Requires x.cols >= kMinFeatureColumns.
DayClustering cluster_rows(const Matrix& x, uint64_t k, const std::vector<double>* warm = nullptr);

}  // namespace qv::theme
