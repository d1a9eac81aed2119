// Long orders: orders whose trades are spread over several times (time-long) or interleaved with other
// orders' trades (count-long), with the volume others traded meanwhile relative to their own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::long_order_analysis {

inline constexpr const char* kMsgLengths = "输入数组长度必须相等";
inline constexpr const char* kMsgTopRatio = "top_ratio 必须在 0.0 到 1.0 之间";

enum Group { kTime = 0, kCount = 1, kBoth = 2 };

struct LongOrderRecord {
    int64_t order_id = 0;
    uint64_t first_index = 0;
    uint64_t last_index = 0;
    double own_volume = 0.0;
    int64_t time_span = 0;  // nanoseconds, clamped to 64 bits
    uint64_t trade_count = 0;
    double ratio = 0.0;
};

struct LongOrders {
    std::array<std::vector<double>, 3> ratios;  // time-long, count-long, both
    std::array<double, 3> totals{};
};

// The selected records of one group: all for top_ratio >= 1, none for <= 0, else the ceil(r * L) with
// the largest key (time span, or trade count for the count group), a stable sort keeping ties in order.
std::vector<LongOrderRecord> filter_long_orders(const std::vector<LongOrderRecord>& records, Group group,
                                                double top_ratio);

// Orders are visited in order of first appearance. Inputs must have equal lengths.
Result<LongOrders> analyze_long_orders(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                       std::span<const double> volume, double top_ratio);
// The plain twin: per order its trade indices, ratios appended directly, no selection.
Result<LongOrders> analyze_long_orders_reference(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                                 std::span<const double> volume, double top_ratio);

Status check_top_ratio(double top_ratio);

}  // namespace qv::long_order_analysis
