// Limit-order lifecycles: for every snapshot, side and level, statistics of the trades that consumed the orders
// resting there, traced through the passive order numbers. Both generations share this code; they differ only in
// one message (and their docstrings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::limit_order_lifecycle {

inline constexpr size_t kTradeColumns = 7;
inline constexpr size_t kSnapColumns = 41;
inline constexpr size_t kResultColumns = 15;
inline constexpr const char* kTradeColumnsMessage = "ticks_array需要至少7列";
inline constexpr const char* kTradeColumnsMessageV2 =
    "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)";
inline constexpr const char* kSnapColumnsMessage =
    "snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)";

enum class Generation { First, Second };

// Everything the rows need, copied from the caller's arrays while the interpreter lock is held.
struct Prepared {
    size_t n_ticks = 0, n_snaps = 0;
    std::vector<double> tick_time, tick_price, tick_volume;
    std::vector<int32_t> tick_flag;
    std::vector<int64_t> tick_ask_order, tick_bid_order;
    std::vector<double> snap_time;
    std::vector<double> snap_bid_prc, snap_ask_prc;  // n_snaps x 10
    std::vector<size_t> scan_start;
    std::vector<int64_t> bid_ceiling, ask_ceiling;
};

// Column checks, copies and the pre-pass (scan starts and order-number ceilings).
Result<Prepared> prepare(View2<double> ticks, View2<double> snaps, Generation gen);

// The (20 x n_snaps, 15) rows, row-major. Python-free: callers run it without the interpreter lock.
Result<std::vector<double>> compute_rows(const Prepared& in);

// A double read as an integer: truncated toward zero, clamped to the type's range, NaN as 0.
int64_t to_i64(double x);
int32_t to_i32(double x);

}  // namespace qv::limit_order_lifecycle
