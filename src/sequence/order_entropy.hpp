// Order-distribution entropy of a stock-day's trades: how the traded volume is spread over order numbers,
// up to an anchor trade, over a forward window of whole seconds, and its change at new price highs and lows.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::sequence {

inline constexpr const char* kEntropyLengthMismatch = "所有输入数组长度必须相同";
inline constexpr const char* kEntropyIndexOutOfRange = "索引超出数组范围";

// Summed volume per order number and the running total. Entries keep their first-seen order, so the
// entropy sum runs in one fixed order whether a table was copied and extended or built in one go.
class OrderVolumeTable {
public:
    void add(int64_t order, double volume);
    void clear();
    double total() const { return total_; }
    // Natural-log Shannon entropy of the positive entries; 0.0 unless the total is above 0.
    double entropy() const { return entropy_of(volume_, total_); }
    static double entropy_of(const std::vector<double>& volumes, double total);

    // Slot of an order number, if present.
    const size_t* find(int64_t order) const
    {
        auto it = slot_.find(order);
        return it == slot_.end() ? nullptr : &it->second;
    }
    const std::vector<double>& volumes() const { return volume_; }

private:
    std::unordered_map<int64_t, size_t> slot_;
    std::vector<double> volume_;
    double total_ = 0.0;
};

struct OrderTrades {
    View1<double> exchtime;
    View1<int64_t> order;
    View1<double> volume;
};

Result<double> calculate_base_entropy(const OrderTrades& t, uint64_t index);
Result<double> calculate_window_entropy(const OrderTrades& t, uint64_t index, double window_seconds);

enum class NewExtreme { High, Low };
// One value per trade: entropy change over the window at each new high (or low), NaN elsewhere.
// `top_k` absent evaluates every extreme point; a count evaluates the k most extreme ones.
Result<std::vector<double>> shannon_entropy_change(const OrderTrades& t, View1<double> price, double window_seconds,
                                                   std::optional<uint64_t> top_k, NewExtreme side);

}  // namespace qv::sequence
