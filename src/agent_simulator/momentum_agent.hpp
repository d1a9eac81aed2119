// Buys when the price rose more than `threshold` over the lookback (absolute or relative), sells on the mirror
// fall when shorting is allowed.
#pragma once

#include "agent_simulator/trading_agent.hpp"

namespace qv::agent_simulator {

class MomentumAgent : public AgentCore {
public:
    MomentumAgent(std::string name, int64_t lookback_ns, bool is_percentage, int64_t trade_size, int64_t cooldown_ns,
                  bool allow_short, double threshold)
        : AgentCore(std::move(name), trade_size, cooldown_ns), lookback_ns_(lookback_ns), threshold_(threshold),
          is_percentage_(is_percentage), allow_short_(allow_short) {}

    std::optional<int32_t> check_trigger(Market market, size_t j) const;

private:
    int64_t lookback_ns_;
    double threshold_;
    bool is_percentage_;
    bool allow_short_;
};

}  // namespace qv::agent_simulator
