// Information gain of conditioning a binarised series on its recent past, and the effective memory length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::effective_memory_length {

// Highest order evaluated; contexts of up to 32 symbols fit 32 bits.
inline constexpr uint64_t kMaxOrder = 32;
// The gain tables hold n rows by max_lag columns, so max_lag is bounded.
inline constexpr uint64_t kMaxLag = 1024;
// Orders up to this count contexts in dense tables in the fast variant; above it in sorted lists.
inline constexpr std::size_t kDenseOrderMax = 16;

struct Params {
    uint64_t window_size = 0;
    uint64_t max_lag = 0;
    double threshold_ratio = 0.9;
    double quantile = 0.5;
    uint64_t step = 1;
};

// 1 where the value lies strictly above the threshold: the sorted element (NaN after every number) at
// min(floor(q * n), n - 1), q clamped to [0, 1] (NaN counts as 0). A NaN value maps to 0.
std::vector<uint8_t> discretize_binary(std::span<const double> data, double quantile);

// Conditional entropy (bits) of the next symbol given the preceding L symbols, over a window.
double compute_conditional_entropy_fast(const uint8_t* window, std::size_t len, std::size_t order);

Result<double> calculate_effective_memory_length(std::span<const double> data, const Params& p);
Result<std::vector<double>> rolling_effective_memory_length(std::span<const double> data, const Params& p);
Result<std::vector<double>> rolling_information_gain(std::span<const double> data, const Params& p);
Result<std::vector<double>> rolling_information_gain_fast(std::span<const double> data, const Params& p);

}  // namespace qv::effective_memory_length
