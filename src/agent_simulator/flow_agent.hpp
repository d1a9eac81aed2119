// What the four flow kinds share: 100 units a fill, a short flow window and a trend window whose price change
// gives the trend sign.
#pragma once

#include "agent_simulator/trading_agent.hpp"

namespace qv::agent_simulator {

inline constexpr int64_t kFlowTradeSize = 100;

class FlowAgentBase : public AgentCore {
public:
    FlowAgentBase(std::string name, int64_t short_window_ns, int64_t trend_window_ns, int64_t cooldown_ns)
        : AgentCore(std::move(name), kFlowTradeSize, cooldown_ns), short_window_ns_(short_window_ns),
          trend_window_ns_(trend_window_ns) {}

protected:
    // Price of tick j minus the price at the start of the trend window.
    double trend_delta(Market market, size_t j) const {
        return market[j].price - reference_price(market, j, trend_window_ns_);
    }
    int64_t short_window_ns_;
    int64_t trend_window_ns_;
};

// State of the two kinds that compare the current short window with the one before it.
class TwoWindowFlowAgent : public FlowAgentBase {
public:
    TwoWindowFlowAgent(std::string name, int64_t short_window_ns, int64_t trend_window_ns, int64_t cooldown_ns,
                       double amount_threshold, double factor)
        : FlowAgentBase(std::move(name), short_window_ns, trend_window_ns, cooldown_ns),
          amount_threshold_(amount_threshold), factor_(factor) {}

protected:
    double amount_threshold_;
    double factor_;  // acceleration factor or decay factor
};

}  // namespace qv::agent_simulator
