// Same-volume trade price statistics: for each trade (or order), the mean and population standard deviation
// of the prices of its nearest-in-time same-volume candidates at ten neighbourhood sizes.
//
// Every version runs one group kernel. A group is a contiguous stretch [start, end) of members laid out in a
// processing order (input order for the exact-volume trade versions, sorted order for the bucketed and order
// versions); a `KernelRule` fixes the version's gates and standard-deviation form, a `UseFlagRule` which
// `use_flag` values it accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "same_volume_common.hpp"

namespace qv::order_price_statistics {

using same_volume::VolumeRange;

inline constexpr std::size_t kLevels = 10;
inline constexpr std::array<double, kLevels> kLevelFractions = {0.01, 0.02, 0.03, 0.04, 0.05,
                                                               0.1,  0.2,  0.3,  0.4,  0.5};
inline constexpr int32_t kFlagBuy = 66;
inline constexpr int32_t kFlagSell = 83;

// "价格均值_1%" ... "价格均值_50%", then "价格标准差_1%" ... "价格标准差_50%".
std::vector<std::string> get_price_statistics_column_names();

// Runs of exactly equal consecutive volumes, in order; each NaN is a run of its own.
std::vector<VolumeRange> find_trade_volume_ranges(std::span<const double> volumes);

enum class Side : uint8_t { Buy, Sell, Other };
inline Side trade_side(int32_t flag)
{
    return flag == kFlagBuy ? Side::Buy : flag == kFlagSell ? Side::Sell : Side::Other;
}

// Which members of the group are a target's candidates.
enum class Pick { Same, Diff, All };

// Which `use_flag` values a version accepts besides "same" and "diff".
enum class UseFlagRule {
    AnyOtherIsAll,  // any other value: every other member of the group
    IgnoreIsAll,    // "ignore": every other member; anything else is refused
    SidesOnly,      // anything but "same" and "diff" is refused
};
Result<Pick> parse_use_flag(std::string_view use_flag, UseFlagRule rule);

struct KernelRule {
    bool list_gate;  // the chosen side list must hold more than min_count entries (target counted)
    bool one_pass;   // running sums and sqrt(max(E[x^2] - mean^2, 0)); else two passes per level
};
inline constexpr KernelRule kTwoPassRule{false, false};
inline constexpr KernelRule kRunningSumRule{true, true};

// Members of all groups, in processing order.
struct Members {
    std::span<const double> time;  // seconds
    std::span<const double> price;
    std::span<const Side> side;
};

// Row-major (rows, 10) tables, NaN where nothing is computed.
struct PriceTables {
    std::size_t rows = 0;
    std::vector<double> means;
    std::vector<double> stds;
    explicit PriceTables(std::size_t r = 0);
    // Row p of `sorted` goes to row dest[p].
    static PriceTables scatter(const PriceTables& sorted, std::span<const std::size_t> dest, std::size_t rows);
};

// Scratch space reused across groups, so memory stays linear in the day.
struct Workspace {
    struct Entry {
        double time;
        std::size_t member;
        double price;
    };
    std::vector<Entry> buy, sell, all;
    std::vector<std::size_t> place;  // member -> index in the list that holds it
    std::vector<double> nearest;  // prices of a batch of targets' nearest candidates, interleaved
};

// Fills the rows start..end-1 of `out` for the group's members (row = processing position).
void compute_group(const Members& members, std::size_t start, std::size_t end, uint64_t min_count, Pick pick,
                   KernelRule rule, PriceTables& out, Workspace& ws);

// ---------------------------------------------------------------- trade versions

struct TradeColumns {
    std::span<const double> volume;
    std::span<const int64_t> exchtime;  // nanoseconds
    std::span<const double> price;
    std::span<const int32_t> flag;
};

enum class TimeScale { DivideBy1e9, MultiplyBy1e9Inverse };
inline double to_seconds(int64_t ns, TimeScale s)
{
    return s == TimeScale::DivideBy1e9 ? static_cast<double>(ns) / 1e9 : static_cast<double>(ns) * 1e-9;
}

struct TradeVersion {
    UseFlagRule flags;
    KernelRule kernel;
    TimeScale time;
};
inline constexpr TradeVersion kBaseVersion{UseFlagRule::AnyOtherIsAll, kTwoPassRule, TimeScale::DivideBy1e9};
inline constexpr TradeVersion kOptimizedVersion{UseFlagRule::IgnoreIsAll, kTwoPassRule, TimeScale::DivideBy1e9};
inline constexpr TradeVersion kV3Version{UseFlagRule::SidesOnly, kRunningSumRule,
                                         TimeScale::MultiplyBy1e9Inverse};

// Checks shared by the trade versions (empty volume, lengths of the arrays read, use_flag) and the
// per-trade columns in input order.
struct TradeInput {
    Pick pick;
    std::vector<double> time;
    std::vector<Side> side;
};
Result<TradeInput> prepare_trades(const TradeColumns& c, std::string_view use_flag, const TradeVersion& v);

// Runs of exactly equal consecutive volumes in input order; one row per trade.
Result<PriceTables> trade_price_statistics(const TradeColumns& c, uint64_t min_count, std::string_view use_flag,
                                           const TradeVersion& v);

// ---------------------------------------------------------------- order versions

struct OrderColumns {
    std::span<const double> volume;
    std::span<const int64_t> exchtime;
    std::span<const double> price;
    std::span<const int64_t> ask_order;
    std::span<const int64_t> bid_order;
};

struct AggregatedOrder {
    int64_t number = 0;
    double volume = 0.0;
    double price = 0.0;  // volume-weighted average
    bool buy = false;    // first read from the bid column
    double time = 0.0;   // latest trade, seconds
};

// Orders in order of first appearance and the index from order number to list position.
struct OrderBook {
    std::vector<AggregatedOrder> orders;
    std::unordered_map<int64_t, std::size_t> index;
};

// Every non-zero number in either column is an order, its side that of its first reading.
OrderBook build_aggregated_orders(const OrderColumns& c, std::span<const double> time_seconds);

// Checks shared by the order versions (empty volume, lengths of the arrays read) and the times in seconds.
Result<std::vector<double>> prepare_orders(const OrderColumns& c);

// The exact-volume order pipeline: orders sorted by (volume, time), per-order tables by sorted position.
struct OrderStatistics {
    std::vector<AggregatedOrder> sorted;
    PriceTables tables;
};
Result<OrderStatistics> order_price_statistics(const OrderColumns& c, uint64_t min_count, std::string_view use_flag);

}  // namespace qv::order_price_statistics
