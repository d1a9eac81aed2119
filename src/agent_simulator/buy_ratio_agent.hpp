// Buys when active-buy volume is more than `threshold` of the lookback's volume, sells when it is below
// 1 - `threshold` and shorting is allowed.
#pragma once

#include "agent_simulator/trading_agent.hpp"

namespace qv::agent_simulator {

class BuyRatioAgent : public AgentCore {
public:
    BuyRatioAgent(std::string name, int64_t lookback_ns, int64_t trade_size, int64_t cooldown_ns, bool allow_short,
                  double threshold)
        : AgentCore(std::move(name), trade_size, cooldown_ns), lookback_ns_(lookback_ns), threshold_(threshold),
          allow_short_(allow_short) {}

    std::optional<int32_t> check_trigger(Market market, size_t j) const;

private:
    int64_t lookback_ns_;
    double threshold_;
    bool allow_short_;
};

}  // namespace qv::agent_simulator
