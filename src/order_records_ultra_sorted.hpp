// Same-volume order records: for each order of a stock-day (or each trade), time gaps to the other orders of
// its volume (or volume bucket) and the position of its own price among theirs, 22 indicators.
//
// The base, v6, v2, bucketed and v2_bucketed versions are one pipeline under a `RecordVersion` (how trades
// fold into orders, how orders are grouped); the trade and v3 versions reuse its kernel and checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "same_volume_common.hpp"

namespace qv::order_records {

inline constexpr std::size_t kIndicators = 22;
inline constexpr std::size_t kColumns = 27;
inline constexpr int32_t kFlagBuy = 66;
inline constexpr int32_t kFlagSell = 83;

using Fractions = std::array<double, 10>;
inline constexpr Fractions kGapFractions = {0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5};
inline constexpr Fractions kPriceFractions = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};

// "最近时间间隔", ten "平均时间间隔_*", "平均时间间隔_全部", ten "价格分位数_*", then the five order columns.
std::vector<std::string> get_order_column_names();

// Writes columns 0..21 of `row` from the candidates' gaps (non-decreasing) and prices (any order) and the own
// price; nothing when there is no candidate. NaN prices are refused (they would meet the price search).
Status calculate_order_indicators_ultra_fast(std::span<double> row, std::span<const double> gaps,
                                             std::span<const double> prices, double own_price,
                                             const Fractions& gap_fractions = kGapFractions);

enum class Pick { Same, Diff, All };
Pick parse_use_flag(std::string_view use_flag);  // anything but "same" and "diff": every other member

// Members of all groups in processing order; side is a flag value (66 buy, 83 sell, other: neither).
struct Members {
    std::span<const double> time;
    std::span<const double> price;
    std::span<const int32_t> side;
};

struct Workspace {
    struct Entry {
        double time;
        std::size_t member;
        double price;
    };
    std::vector<Entry> buy, sell, all;
    std::vector<double> gaps, prices;
};

// Fills the 22 indicators (stride `stride`) of rows start..end-1 of `rows` for one group.
Status indicator_group(const Members& m, std::size_t start, std::size_t end, uint64_t min_count, Pick pick,
                       double* rows, std::size_t stride, Workspace& ws);

// ---------------------------------------------------------------- the order pipeline

struct TradeArrays {
    std::span<const double> volume;
    std::span<const double> exchtime;  // nanoseconds
    std::span<const double> price;
    std::span<const int32_t> flag;
    std::span<const int64_t> ask_order;
    std::span<const int64_t> bid_order;
};

enum class Aggregation {
    FlagKeyed,  // key (number, flag); the number from bid_order for flag 66, else from ask_order
    TwoSided,   // key the number alone; every trade feeds its ask order, then its bid order
};
enum class Grouping { ExactVolume, VolumeBuckets };

struct RecordVersion {
    Aggregation aggregation;
    Grouping grouping;
};

// (n, 27) row-major values, one row per trade.
Result<std::vector<double>> order_records(const TradeArrays& a, uint64_t min_count, std::string_view use_flag,
                                          uint64_t num_buckets, RecordVersion v);

}  // namespace qv::order_records
