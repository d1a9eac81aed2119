// Passive-order features: the trades between consecutive order-book snapshots, described by the passive
// orders they consumed (order numbers, volumes per order, repeats removed, and the direction and flag
// make-up of the trades around each order's last trade), seven statistics per sequence.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::passive_order_features {

inline constexpr const char* kMsgLengths = "输入数组长度不一致";
inline constexpr size_t kStats = 7;
// Ratio windows reach this many trades before an order's last trade (and one fewer after it).
inline constexpr int64_t kRatioReach = 50;

using Statistics = std::array<double, kStats>;  // mean, std, skew, kurtosis, autocorr, trend, lz_complexity

std::vector<std::string> get_column_names(bool direction_ratio, bool flag_ratio);
Statistics compute_statistics(std::span<const double> x);
// Normalised Lempel-Ziv complexity of the above/below-median symbols (exhaustive-history parse).
double lz_complexity(std::span<const double> x);
std::vector<int64_t> deduplicate_keep_last(std::span<const int64_t> x);

struct LastTrade {
    size_t index = 0;
    bool is_bid = false;
};
using LastTradeMap = std::unordered_map<int64_t, LastTrade>;
std::vector<double> compute_direction_ratios(std::span<const int64_t> orders, const LastTradeMap& last,
                                             std::span<const int32_t> flags);
std::vector<double> compute_flag_ratios(std::span<const int64_t> orders, const LastTradeMap& last,
                                        std::span<const int32_t> flags);

struct Inputs {
    std::span<const int64_t> trade_times;
    std::span<const int32_t> trade_flags;
    std::span<const int64_t> trade_bid_orders;
    std::span<const int64_t> trade_ask_orders;
    std::span<const int64_t> trade_volumes;
    std::span<const int64_t> market_times;
    bool direction_ratio = true;
    bool flag_ratio = true;
};

struct Table {
    std::vector<double> values;  // (intervals) x names.size()
    size_t rows = 0;
    std::vector<std::string> names;
};
// The five trade sequences must have equal lengths.
Result<Table> calculate_passive_order_features(const Inputs& in);

}  // namespace qv::passive_order_features
