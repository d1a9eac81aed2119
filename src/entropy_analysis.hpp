// Shannon entropies (natural log) of the values of arrays: distinct floats, bins, or integer labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::entropy_analysis {

inline constexpr const char* kBadBins = "n_bins must be greater than 0";
inline constexpr const char* kBadMethod = "bin_method must be 'equal_width' or 'equal_frequency'";
inline constexpr const char* kBadAxis = "axis must be None, 0, or 1";

// Entropy of the float labels: equal numbers group together, 0.0 and -0.0 apart, every NaN in one group.
double calculate_entropy_for_slice(View1<double> values);
// Labels 0..n-1 of equal-width bins over the numbers; NaN gets n. Fewer than two numbers or a range below
// machine epsilon: every label 0. With an infinite range the largest value takes the last bin, the rest bin 0.
std::vector<uint64_t> equal_width_binning(View1<double> values, uint64_t n_bins);
// Labels by rank among the numbers (stable for ties); NaN gets n; no number at all: every label 0.
std::vector<uint64_t> equal_frequency_binning(View1<double> values, uint64_t n_bins);
template <class T>
double calculate_entropy_from_bins(std::vector<T> labels);

double entropy_1d(View1<double> data);
Result<std::vector<double>> entropy_2d(View2<double> data, std::optional<int32_t> axis);
Result<double> binned_entropy_1d(View1<double> data, uint64_t n_bins, const std::string& method);
Result<std::vector<double>> binned_entropy_2d(View2<double> data, uint64_t n_bins, const std::string& method,
                                              std::optional<int32_t> axis);
double discrete_entropy_1d(View1<int64_t> data);
Result<std::vector<double>> discrete_entropy_2d(View2<int64_t> data, std::optional<int32_t> axis);

}  // namespace qv::entropy_analysis
