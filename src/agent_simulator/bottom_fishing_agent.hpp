// Buys a falling price once active selling has dried up in the short window (and sells a rise without buyers).
#pragma once

#include "agent_simulator/flow_agent.hpp"

namespace qv::agent_simulator {

class BottomFishingAgent : public FlowAgentBase {
public:
    using FlowAgentBase::FlowAgentBase;
    std::optional<int32_t> check_trigger(Market market, size_t j) const;
};

}  // namespace qv::agent_simulator
