// Price-volume divergence angles: price moves paired with the volume of the level they left, trimmed at the
// 99th percentile, placed in five point spaces; over rolling windows, angles between a reference direction
// at the newest point and the centroid of the nearest points ahead of it, summarised per series.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::divergence {

inline constexpr size_t kMaxWindow = 1024;
inline constexpr const char* kVolumeShort = "volume的长度不能小于price的长度";
inline constexpr const char* kWindowZero = "窗口长度必须大于0";
inline constexpr const char* kPctsShort = "pcts至少需要3个百分比";
inline constexpr const char* kNaNVolume = "成交量不能为NaN";

struct Point {
    double x, y;
};

using Thetas = std::array<std::optional<double>, 3>;

// Sorts its argument and returns the element at min(n - 1, trunc(n · 0.99)).
double percentile_99(std::vector<double> v);

// Angles at the newest point of the window [start, start + window) for the first three percentages.
Thetas slice_theta_3(std::span<const Point> pts, size_t start, size_t window, std::span<const double> pcts,
                     double cx, double cy, double ex, double ey);

qv::Result<std::vector<double>> compute_divergence(std::span<const double> price, std::span<const double> volume,
                                                   std::span<const uint64_t> windows, std::span<const double> pcts);
qv::Result<std::vector<double>> debug_theta(std::span<const double> price, std::span<const double> volume,
                                            uint64_t space_idx, uint64_t window, double pct, uint64_t grad_idx);
qv::Result<std::vector<double>> debug_compare_thetas(std::span<const double> price, std::span<const double> volume);

}  // namespace qv::divergence
