// Trades against the trend once the flow that drove it has decayed to at most `decay_factor` of the window before.
#pragma once

#include "agent_simulator/flow_agent.hpp"

namespace qv::agent_simulator {

class ExhaustionReversalAgent : public TwoWindowFlowAgent {
public:
    using TwoWindowFlowAgent::TwoWindowFlowAgent;  // last argument: decay factor
    std::optional<int32_t> check_trigger(Market market, size_t j) const;
};

}  // namespace qv::agent_simulator
