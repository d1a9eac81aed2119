// Order-number neighbourhoods: every order of a stock-day described by the orders whose numbers lie
// within a fixed distance or a percentage of its own, split into same-side and opposite-side orders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::order_neighborhood {

inline constexpr size_t kColumns = 18;
inline constexpr const char* kMsgLengths = "输入数组长度不一致";
inline constexpr const char* kMsgKind = "neighborhood_type 必须是 \"fixed\" 或 \"percentage\"";
// The clock is read before every order whose table position is a multiple of this.
inline constexpr size_t kClockStride = 100;

enum class Kind { Fixed, Percentage };
Result<Kind> parse_kind(std::string_view text);

struct Options {
    Kind kind = Kind::Fixed;
    int64_t fixed_range = 1000;
    double percentage_range = 10.0;
    uint64_t num_threads = 8;                // 2 or more: a private pool of that many threads
    std::optional<uint64_t> timeout_ms;      // none: no limit
};

struct OrderRecord {
    int64_t id = 0;
    float volume = 0.0f;  // summed in 32-bit floats
    int64_t time = 0;     // latest exchtime of its rows
    uint8_t side = 0;     // 1 first met as an ask order, 0 as a bid order
};

// One record per distinct non-zero order number, ascending by number.
std::vector<OrderRecord> ultra_fast_aggregate(std::span<const int64_t> ask_order, std::span<const int64_t> bid_order,
                                              std::span<const double> volume, std::span<const int64_t> exchtime);

std::vector<std::string> column_names();

struct Table {
    std::vector<double> values;  // rows x 18
    size_t rows = 0;
};
// nullopt when the time budget ran out.
Result<std::optional<Table>> analyze(std::span<const int64_t> ask_order, std::span<const int64_t> bid_order,
                                     std::span<const double> volume, std::span<const int64_t> exchtime,
                                     const Options& opt);

}  // namespace qv::order_neighborhood
