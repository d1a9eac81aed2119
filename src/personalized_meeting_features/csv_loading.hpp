// Reading layer of the peer-universe meeting features: the data root, header-driven CSV files of
// the level-2 tree, field parsing and the two loaders (minute bars of a stock-day, and the seven
// selection series of a candidate). Python-free; row-level problems skip the row, only file-level
// problems fail a load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace qv::meeting {

inline constexpr size_t kSlots = 239;  // selection minutes and the minute grid
inline constexpr int32_t kFlagCancel = 32;
inline constexpr int32_t kFlagBuy = 66;
inline constexpr int32_t kFlagSell = 83;

// QUELVAN_LEVEL2_PATH when set and valid UTF-8 (even empty), else the site default.
std::string data_root();
std::string trade_file_path(int32_t date, std::string_view code);
std::string snapshot_file_path(int32_t date, std::string_view code);

// Minute of day (hour * 60 + minute) of a "time" value written HHMMSSmmm.
int32_t minute_of_day(int64_t time_value);
// Selection slot of a minute of day: 09:30-11:30 are 0..120, 13:00-14:57 are 121..238.
std::optional<size_t> selection_slot(int32_t minute);
// The 239 grid minutes in order.
const std::array<int32_t, kSlots>& minute_grid();

// One CSV record: its fields, without quotes.
using Record = std::vector<std::string>;
using ColumnMap = std::unordered_map<std::string, size_t>;

// Header name -> column; a name that occurs twice maps to its later column.
Result<ColumnMap> csv_column_map(const Record& header, std::string_view path);
Result<size_t> column_index(const ColumnMap& map, std::string_view name, std::string_view path);
std::optional<double> parse_row_f64(const Record& rec, size_t i);
std::optional<int64_t> parse_row_i64(const Record& rec, size_t i);

struct TradeMinuteBar {
    double open = 0, high = 0, low = 0, close = 0, turnover = 0, volume = 0, trade_count = 0;
    double buy_turnover = 0, sell_turnover = 0, up_ticks = 0, down_ticks = 0;
    bool initialised = false;
};

struct SnapshotMinuteBar {
    double open = 0, high = 0, low = 0, close = 0;
    double bid_vol1_sum = 0, ask_vol1_sum = 0, bid_vol10_sum = 0, ask_vol10_sum = 0;
    uint64_t snapshot_count = 0;
    bool initialised = false;
};

struct SymbolData {
    std::string symbol;
    std::unordered_map<int32_t, TradeMinuteBar> trade_minutes;
    std::unordered_map<int32_t, SnapshotMinuteBar> snapshot_minutes;
};

using Series = std::array<double, kSlots>;

struct SelectionPrepared {
    std::string symbol;
    Series returns{}, volume{}, volume_ratio{}, turnover_ratio{}, buy_ratio{}, amplitude{}, book_tilt{};
};

Result<SymbolData> load_symbol_data(int32_t date, std::string_view code);
Result<SelectionPrepared> load_selection_prepared(int32_t date, std::string_view code, bool need_trades,
                                                  bool need_snapshots);

// NaN is "missing": forward fill, then backward fill; a series without values stays NaN.
void fill_forward_backward(std::span<double> x);

// NaN-ignoring maximum and minimum.
double nan_max(double a, double b);
double nan_min(double a, double b);

}  // namespace qv::meeting
