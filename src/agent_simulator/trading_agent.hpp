// The agent interface: the common state every kind carries, and `TradingAgent`, the fixed table of operations
// through which mixed batches are driven. Only `check_trigger` differs between kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_simulator/types.hpp"
#include "agent_simulator/utils.hpp"

namespace qv::agent_simulator {

// State and operations shared by every kind (operations 1 and 3 to 9 of the interface).
class AgentCore {
public:
    AgentCore(std::string name, int64_t trade_size, int64_t cooldown_ns)
        : name_(std::move(name)), trade_size_(trade_size), cooldown_ns_(cooldown_ns) {}

    std::string_view name() const { return name_; }
    int64_t trade_size() const { return trade_size_; }
    bool can_trade(int64_t t) const {
        if (cooldown_ns_ <= 0) return true;
        return sat_sub(t, last_trade_time_) >= cooldown_ns_;
    }
    void record_trade(int64_t t, uint64_t market_index, int32_t direction, double price) {
        trades_.push_back({t, market_index, static_cast<double>(trade_size_), price, direction});
        last_trade_time_ = t;
    }
    std::span<const AgentTrade> trades() const { return trades_; }
    std::vector<AgentTrade>& trades_mut() { return trades_; }
    int64_t last_trade_time() const { return last_trade_time_; }
    void set_last_trade_time(int64_t t) { last_trade_time_ = t; }

private:
    std::string name_;
    int64_t trade_size_;
    int64_t cooldown_ns_;
    std::vector<AgentTrade> trades_;
    int64_t last_trade_time_ = -1;
};

// The dispatch table, in its fixed order.
class TradingAgent {
public:
    virtual ~TradingAgent() = default;
    virtual std::string_view name() const = 0;
    virtual std::optional<int32_t> check_trigger(Market market, size_t j) const = 0;
    virtual int64_t trade_size() const = 0;
    virtual bool can_trade(int64_t t) const = 0;
    virtual void record_trade(int64_t t, uint64_t market_index, int32_t direction, double price) = 0;
    virtual std::span<const AgentTrade> trades() const = 0;
    virtual std::vector<AgentTrade>& trades_mut() = 0;
    virtual int64_t last_trade_time() const = 0;
    virtual void set_last_trade_time(int64_t t) = 0;
};

// Puts a kind behind the table; the kind supplies its own check_trigger, everything else is AgentCore's.
template <class Kind>
class AgentOf final : public TradingAgent {
public:
    explicit AgentOf(Kind k) : k_(std::move(k)) {}
    std::string_view name() const override { return k_.name(); }
    std::optional<int32_t> check_trigger(Market market, size_t j) const override { return k_.check_trigger(market, j); }
    int64_t trade_size() const override { return k_.trade_size(); }
    bool can_trade(int64_t t) const override { return k_.can_trade(t); }
    void record_trade(int64_t t, uint64_t i, int32_t d, double p) override { k_.record_trade(t, i, d, p); }
    std::span<const AgentTrade> trades() const override { return k_.trades(); }
    std::vector<AgentTrade>& trades_mut() override { return k_.trades_mut(); }
    int64_t last_trade_time() const override { return k_.last_trade_time(); }
    void set_last_trade_time(int64_t t) override { k_.set_last_trade_time(t); }

private:
    Kind k_;
};

template <class Kind>
std::unique_ptr<TradingAgent> make_agent(Kind k) {
    return std::make_unique<AgentOf<Kind>>(std::move(k));
}

}  // namespace qv::agent_simulator
