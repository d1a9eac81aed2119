// Records of the agent trading features: the market tape with order numbers, per-fill rows, window statistics
// and the running PnL bookkeeping of one agent.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent_simulator/types.hpp"

namespace qv::agent_trading_features {

using agent_simulator::AgentTrade;
using agent_simulator::kBuy;
using agent_simulator::kSell;

struct MarketTradeWithOrders {
    int64_t timestamp;  // nanoseconds
    double price;
    double volume;
    double turnover;  // as passed
    int64_t bid_order_id;
    int64_t ask_order_id;
    int32_t flag;
};

// The 23 base features of one fill, in column order.
struct AgentFeatureRow {
    int64_t timestamp = 0;
    double post_trade_price_trend = 0;
    int64_t order_id_diff = 0;
    uint64_t pre_trade_count = 0;
    uint64_t post_trade_count = 0;
    double price_deviation = 0;
    double pre_trade_volatility = 0;
    double post_trade_volatility = 0;
    double sync_rate_same_direction = 0;
    double max_drawdown = 0;
    int64_t max_drawdown_duration = 0;
    double profit_concentration = 0;
    double gain_loss_ratio = 0;
    double avg_holding_duration = 0;
    double exposure_utilization = 0;
    double trading_density = 0;
    double sharpe_ratio = 0;
    double sortino_ratio = 0;
    double calmar_ratio = 0;
    double cumulative_return = 0;
    double excess_return = 0;
    double current_position = 0;
    double cumulative_volume = 0;
};

struct WindowStats {
    std::vector<double> prices;
    std::vector<double> log_returns;
    uint64_t count = 0;
    double volatility = 0;
    double trend = 0;
};

struct OpenLot {
    int64_t timestamp;
    double price;
    double volume;  // always above 1e-10
};

struct PnLState {
    double realized = 0;
    double unrealized = 0;
    double total = 0;
    double peak = 0;
    std::optional<int64_t> peak_time;
    double max_drawdown = 0;
    int64_t max_drawdown_duration = 0;
    double position = 0;
    std::vector<double> realized_list;  // per-fill realised PnLs that were not negligible
    std::vector<double> gains;
    std::vector<double> losses;
};

// A row-major float64 matrix with its column names.
struct FeatureMatrix {
    std::vector<double> values;
    size_t rows = 0;
    std::vector<std::string> names;
};

}  // namespace qv::agent_trading_features
