// Labels, scores and trading suggestions from the summary values of a fitted Hawkes process: a rule table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/views.hpp"

namespace qv::hawkes_advisor {

struct Inputs {
    double mu = 0, beta = 0, branching_ratio = 0, expected_cluster_size = 0, half_life = 0;
};

struct Report {
    double branching_ratio = 0;
    std::string branching_level, branching_interpretation;
    double cluster_size_score = 0;
    std::string cluster_interpretation;
    double market_memory_score = 0;
    std::string memory_interpretation, overall_market_state;
    std::vector<std::string> trading_suggestions;
    uint64_t total_clusters = 0, large_clusters_10 = 0;
    int32_t max_cluster_size = 0;
};

Report analyze_hawkes_indicators(const Inputs& in, View1<int32_t> cluster_sizes);

}  // namespace qv::hawkes_advisor
