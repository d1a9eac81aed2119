// For every level of a price grid: the segments between consecutive breakaways of the trade price
// (drops delimit buy segments, rises sell segments), 23 metrics per segment and six aggregates
// of each over the level's segments (138 features per side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::price_cycle {

inline constexpr size_t kFeatures = 138;
inline constexpr uint64_t kMaxGridLevels = 1000000;

std::vector<std::string> generate_enhanced_feature_names(bool is_buy);
std::vector<double> build_price_grid(View1<double> prices, double tick);

struct Inputs {
    View1<int64_t> exchtime_trade;
    View1<double> price_trade, volume_trade;
    View1<int32_t> flag_trade;
    View1<int64_t> ask_exchtime, bid_exchtime;
    View1<double> bid_price, bid_volume;
    View1<int32_t> bid_number;
    View1<double> ask_price, ask_volume;
    View1<int32_t> ask_number;
    double tick, drop_threshold, rise_threshold;
    bool use_trade_prices_as_grid;
    std::optional<View1<double>> price_grid;
    std::optional<std::string> side;
};

struct Output {
    std::vector<double> prices;
    std::vector<double> buy_features, sell_features;  // L x 138
    std::vector<double> buy_counts, sell_counts;
};

Result<Output> compute(const Inputs& in);

}  // namespace qv::price_cycle
