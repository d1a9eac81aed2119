// Follows the trend when the short window's flow on its side grew by at least `acceleration_factor`.
#pragma once

#include "agent_simulator/flow_agent.hpp"

namespace qv::agent_simulator {

class AccelerationFollowAgent : public TwoWindowFlowAgent {
public:
    using TwoWindowFlowAgent::TwoWindowFlowAgent;  // last argument: acceleration factor
    std::optional<int32_t> check_trigger(Market market, size_t j) const;
};

}  // namespace qv::agent_simulator
