// Reader of the daily level-2 CSV tree: one stock-day of trades or order-book snapshots.
//
// The inner readers are re-entrant and touch no Python object: other subsystems call them from
// several threads at once. Pass kWholeFileOnly as the threshold to keep all work on the calling
// thread; smaller thresholds map large files and parse them in chunks on the data-parallel pool.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::fast_csv_reader {

// One trade or cancellation row. time_sec holds whole seconds of the UTC+8 wall clock counted
// from 1970-01-01; a double keeps it exact (a float would move in 128-second steps).
struct TradeRecord {
    double time_sec;
    float price;
    float volume;
    float turnover;
    int32_t flag;        // 66 active buy, 83 active sell, 32 cancellation
    int64_t bid_order;   // file column 14
    int64_t ask_order;   // file column 13
};

// One ten-level order-book snapshot; level 1 first in each array.
struct MarketSnapshotRecord {
    std::array<float, 10> ask_prcs;
    std::array<float, 10> ask_vols;
    std::array<float, 10> bid_prcs;
    std::array<float, 10> bid_vols;
    double time_sec;
    float last_prc;
    float volume;
    float turnover;
    float ask_total_vol;
    float bid_total_vol;
};

// Files of at least this many bytes are mapped and parsed on the pool (Python callers).
inline constexpr uint64_t kMapThreshold = 8ull * 1024 * 1024;
// A threshold no file reaches: the whole read stays on the calling thread.
inline constexpr uint64_t kWholeFileOnly = std::numeric_limits<uint64_t>::max();

inline constexpr std::string_view kTradeKind = "transaction";
inline constexpr std::string_view kMarketKind = "market_data";
inline constexpr const char* kRootEnvVar = "QUELVAN_LEVEL2_PATH";
inline constexpr std::string_view kDefaultRoot = "/ssd_data/stock";
// Site fallback: the network mount that mirrors the local tree.
inline constexpr std::string_view kSecondaryRoot = "/mnt/level2_nas/stock";

// Trades of one stock-day in file order. with_retreat false drops cancellation rows (flag text
// exactly "32"); with_afternoon_adjust folds 13:00-14:57 onto 11:30-13:27 and drops rows outside
// the two trading windows. A code that could leave the data root is a Value error.
Result<std::vector<TradeRecord>> read_trade_fast_inner(std::string_view code, int64_t date,
                                                       bool with_retreat,
                                                       bool with_afternoon_adjust,
                                                       uint64_t threshold);

// Snapshots of one stock-day in file order. with_high_low_limited false drops snapshots whose
// first ask or first bid price reads as 0 (one side of the book empty).
Result<std::vector<MarketSnapshotRecord>> read_market_fast_inner(std::string_view code,
                                                                 int64_t date,
                                                                 bool with_high_low_limited,
                                                                 bool with_afternoon_adjust,
                                                                 uint64_t threshold);

// The same reads as runs of records in file order (one run per parsed chunk), so a caller can
// convert the runs in parallel without first joining them.
template <class Record>
using Chunks = std::vector<std::vector<Record>>;
Result<Chunks<TradeRecord>> read_trade_chunks(std::string_view code, int64_t date,
                                              bool with_retreat, bool with_afternoon_adjust,
                                              uint64_t threshold);
Result<Chunks<MarketSnapshotRecord>> read_market_chunks(std::string_view code, int64_t date,
                                                       bool with_high_low_limited,
                                                       bool with_afternoon_adjust,
                                                       uint64_t threshold);

// Path of an existing file root/date/kind/file_name; the root comes from QUELVAN_LEVEL2_PATH,
// else the first default root holding the file.
Result<std::string> resolve_stock_path(int64_t date, std::string_view kind,
                                       std::string_view file_name);

// Parse a run of whole lines (line feed separated, one trailing carriage return per line removed,
// empty lines skipped).
std::vector<TradeRecord> parse_chunk(std::string_view text, bool with_retreat,
                                     bool with_afternoon_adjust);
std::vector<MarketSnapshotRecord> parse_market_chunk(std::string_view text,
                                                     bool with_high_low_limited,
                                                     bool with_afternoon_adjust);

// Parse one line without its line end.
std::optional<TradeRecord> parse_line(std::string_view line, bool with_retreat,
                                      bool with_afternoon_adjust);
std::optional<MarketSnapshotRecord> parse_market_line(std::string_view line,
                                                      bool with_high_low_limited,
                                                      bool with_afternoon_adjust);

// Decimal text to double: plain decimals on a fast path, anything else through the standard
// conversion; empty text and a lone sign read 0.0, unreadable text NaN.
double parse_f64_fast(std::string_view text);

// Lenient integers: leading blanks, one sign, then digits up to the first non-digit ("12.7" is 12,
// text without digits is 0). Overflow wraps.
int64_t parse_i64_lenient(std::string_view text);
int32_t parse_i32_lenient(std::string_view text);

// Exchange microseconds (UTC) to whole seconds of the UTC+8 wall clock.
int64_t exchange_us_to_local_sec(int64_t t_us);

// Afternoon fold of one exchange time: the seconds to subtract (0 or 5400), or nullopt when the
// time lies outside 09:30:00-11:30:00 and 13:00:00-14:57:00.
std::optional<int64_t> afternoon_fold_shift(int64_t t_us);

bool is_valid_utf8(std::string_view text);

}  // namespace qv::fast_csv_reader
