// Per-window indicators of the correlations and k-means clusters of all orderings of a window's values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::permutation_analysis_v0816_fixed {

inline constexpr const char* kTooShort = "序列长度不能小于窗口大小";
// A window of w values has w! orderings and a w! by w! correlation matrix: 8 would need 13 GB per window.
inline constexpr uint64_t kMaxWindow = 7;
inline constexpr uint64_t kMaxClusters = 10000;
inline constexpr std::size_t kColumns = 9;
inline constexpr std::size_t kMaxIterations = 300;

// The generator's fixed seed, the same for every window and call.
inline constexpr std::array<uint8_t, 32> kSeed = {'q', 'u', 'e', 'l', 'v', 'a', 'n', ' ', 'p', 'e', 'r',
                                                  'm', 'u', 't', 'a', 't', 'i', 'o', 'n', ' ', 's', 'e',
                                                  'e', 'd', ' ', '0', '8', '1', '6', '#', 0x10, 0x00};

// Appends the orderings of cur[depth..] in swap order.
void generate_permutations_recursive_fixed(std::vector<std::size_t>& cur, std::size_t depth,
                                           std::vector<std::vector<std::size_t>>& out);

struct Analysis {
    std::vector<double> matrix;  // rows x 9, row-major
    std::size_t rows = 0;
    std::vector<std::string> names;
};

Result<Analysis> analyze_sequence_permutations_v0816_fixed(View1<double> sequence, std::optional<uint64_t> window_size,
                                                           std::optional<uint64_t> n_clusters);

}  // namespace qv::permutation_analysis_v0816_fixed
