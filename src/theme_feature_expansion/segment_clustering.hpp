// Themes of one segment of one day: seeded k-means on the standardised summary rows, per-theme
// statistics and mean paths of the segment features, within-theme ranks and distances to every centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "theme_feature_expansion/segment_features.hpp"

namespace qv::theme {

struct ClusterDayResult {
    std::vector<uint64_t> labels;  // kExcluded for a stock whose summary row is not all finite
    std::vector<double> centers;   // n_clusters x summary_dim, standardised
    std::vector<double> mean_ret, ret_std, mean_buy_ratio, mean_net_flow, mean_log_amt, mean_intraday_vol, mean_range,
        mean_close_location, mean_flow_efficiency, mean_book_pressure, theme_amount, up_ratio, leader_gap, ret_skew,
        amt_share;
    std::vector<double> ret_path_mean, flow_path_mean, amt_path_mean, depth_path_mean;  // n_clusters x n_path
    std::vector<double> ret_rank, flow_rank, buy_ratio_rank;                            // per stock
    std::vector<double> distances;  // n_stocks x n_clusters; +inf for a stock not clustered
    size_t n_clusters = 0;
};

// Rank of each stock's value inside its cluster, in [0, 1] (0.5 alone; ties keep stock order);
// NaN for a non-finite value or a label at or above n_clusters.
std::vector<double> rank_percentile(std::span<const double> values, std::span<const uint64_t> labels,
                                    size_t n_clusters);

// k = 0 forms one cluster.
ClusterDayResult cluster_segment_day(const SegmentDayFeatures& f, uint64_t k);

}  // namespace qv::theme
