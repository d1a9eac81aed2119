// Time irreversibility of the ordinal patterns of a series' sliding windows of length m.
//
// A pattern's index is its position among the m! permutations of 1..m in lexicographic order (its Lehmer
// rank); the time-reversed pattern (m + 1 - p[k]) of index j has index m! - 1 - j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/large_buffer.hpp"
#include "common/result.hpp"

namespace qv::time_irreversibility {

inline constexpr const char* kMinDim = "嵌入维度m必须大于等于2";
inline constexpr const char* kTooShort = "数据长度必须大于等于嵌入维度m";
// Largest m per function: the transfer one-number version ranks patterns in 64 bits (up to 20!), and the static
// one-number version switches to whole patterns above it; the detailed static version keeps tables of m!
// entries, the detailed transfer version an m! by m! matrix.
inline constexpr uint64_t kMaxDimSimple = 20;
inline constexpr uint64_t kMaxDimStaticDetailed = 10;
inline constexpr uint64_t kMaxDimTransferDetailed = 7;

// The ordinal pattern of a window: element k is 1 + the position of the k-th smallest value. Stable under
// ties; NaN orders after every number (NaNs among themselves in time order).
std::vector<uint32_t> calculate_permutation_pattern(std::span<const double> window);
// All m! patterns in lexicographic order.
std::vector<std::vector<uint32_t>> generate_permutations(uint32_t m);
// Lexicographic index of a pattern of 1..m.
uint64_t pattern_index(std::span<const uint32_t> pattern);

struct StaticDetail {
    double i_ord = 0, permutation_entropy = 0, normalized_permutation_entropy = 0;
    int64_t forbidden_count = 0;
    double forbidden_ratio = 0, kl_divergence = 0;
    LargeVector<double> local, local_signed, relative_bias, pattern_frequencies;  // length n
    std::vector<double> pattern_frequency_all;                                    // length m!
};

struct TransferDetail {
    double i_trans = 0, entropy_rate = 0;
    std::vector<double> stationary;  // m!
    std::vector<double> transition;  // m! x m!, row = from
    std::vector<double> flow_differences, flow_direction;  // length n
};

Result<double> static_simple(std::span<const double> data, uint64_t m);
Result<StaticDetail> static_detailed(std::span<const double> data, uint64_t m);
Result<double> transfer_simple(std::span<const double> data, uint64_t m);
Result<TransferDetail> transfer_detailed(std::span<const double> data, uint64_t m);

}  // namespace qv::time_irreversibility
