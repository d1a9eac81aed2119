// Follows the short window's active flow in the direction of the trend.
#pragma once

#include "agent_simulator/flow_agent.hpp"

namespace qv::agent_simulator {

class FollowFlowAgent : public FlowAgentBase {
public:
    FollowFlowAgent(std::string name, int64_t short_window_ns, int64_t trend_window_ns, int64_t cooldown_ns,
                    double amount_threshold)
        : FlowAgentBase(std::move(name), short_window_ns, trend_window_ns, cooldown_ns),
          amount_threshold_(amount_threshold) {}

    std::optional<int32_t> check_trigger(Market market, size_t j) const;

private:
    double amount_threshold_;
};

}  // namespace qv::agent_simulator
