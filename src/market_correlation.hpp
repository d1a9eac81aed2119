// Where trades happen against where orders rest: a stock-day cut into intervals by one of ten modes, and per
// interval four correlations, across the price levels with trades and resting orders on both sides, between
// the traded volume and the resting ask / bid volume.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::market_correlation {

inline constexpr const char* kInvalidMode = "Invalid mode";
inline constexpr const char* kTradeLengths = "成交数据各列长度不一致";
inline constexpr const char* kAskLengths = "卖出挂单数据各列长度不一致";
inline constexpr const char* kBidLengths = "买入挂单数据各列长度不一致";
inline constexpr const char* kTooManyMinutes = "per_minute 模式的时间跨度过大";
inline constexpr size_t kMaxMinuteIntervals = 1'000'000;

inline constexpr std::array<const char*, 4> kColumnNames = {
    "成交量与卖出挂单量相关性", "成交量与买入挂单量相关性", "成交量与买卖挂单量差相关性",
    "成交量与买卖挂单量差绝对值相关性"};

// One group of entries: times in nanoseconds as given, prices, volumes.
struct Series {
    std::vector<double> time, price, volume;
};

// Price level of a price: price x 1000 rounded to the nearest tick; none for a price that has no level
// (NaN, infinite or beyond the 64-bit range).
std::optional<int64_t> level_key(double price);

struct Extrema {
    std::vector<size_t> highs, lows;
};
// Index i in 1..n-2 above (below) its predecessor and the first later value that differs from it.
Extrema find_local_extrema(const std::vector<double>& p);

// Mean resting volume per level over the entries with start <= time <= end (times in seconds).
std::unordered_map<int64_t, double> aggregate_by_price_avg(const std::vector<double>& time_s,
                                                           const std::vector<double>& price,
                                                           const std::vector<double>& volume, double start, double end);

using Row = std::array<double, 4>;

Result<std::vector<Row>> price_volume_orderbook_correlation(const Series& trades, const Series& ask,
                                                           const Series& bid, const std::string& mode,
                                                           uint64_t percentile_count);

}  // namespace qv::market_correlation
