// Records of the simulated market, agent fills and per-agent results; the millisecond/nanosecond rule.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/saturating.hpp"

namespace qv::agent_simulator {

inline constexpr int32_t kBuy = 66;
inline constexpr int32_t kSell = 83;

// Milliseconds to nanoseconds, clamped.
inline int64_t ms_to_ns(int64_t ms) { return sat_mul(ms, 1'000'000); }

// One tick of the simulated market.
struct MarketTrade {
    int64_t timestamp;  // nanoseconds
    double price;
    double volume;
    double turnover;  // price * volume
    int32_t flag;     // 66 active buy, 83 active sell, anything else neither
};

// One fill of a trading agent.
struct AgentTrade {
    int64_t timestamp;  // nanoseconds
    uint64_t market_index;
    double volume;
    double price;
    int32_t direction;  // 66 buy, 83 sell
};

struct AgentSimulationResult {
    std::string name;
    std::vector<AgentTrade> trades;
    uint64_t n_trades = 0;
    double total_buy_volume = 0.0;
    double total_sell_volume = 0.0;
    int64_t final_position = 0;
};

// Values whose smallest step exceeds this, or whose range exceeds kNsRangeAbove, are nanoseconds already.
inline constexpr int64_t kNsStepAbove = 999'999;
inline constexpr int64_t kNsRangeAbove = 99'999'999'999;
inline constexpr size_t kUnitRuleDiffs = 20'000;

// Tells epoch milliseconds from nanoseconds and returns nanoseconds. Values judged to be milliseconds whose
// nanosecond form would not fit in 64 bits fit neither unit and are refused (clamping would merge distinct times).
Result<std::vector<int64_t>> normalize_timestamps_to_ns(std::span<const int64_t> ts);

}  // namespace qv::agent_simulator
