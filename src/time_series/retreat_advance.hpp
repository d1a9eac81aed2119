// "以退为进" (retreat in order to advance) episodes: a local high of the trade price with an abnormally large
// resting volume at that price, then a later trade above the high. The local-extreme scan, the order-book
// volume threshold and the per-episode measures here are shared with the second version.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series::retreat_advance {

inline constexpr const char* kTradeLengths = "逐笔成交数据各列长度不一致";
inline constexpr const char* kBookLengths = "盘口快照数据各列长度不一致";
inline constexpr const char* kEmptyBook = "盘口快照数据不能为空";

inline constexpr double kPriceEpsilon = 2.220446049250313e-16;  // two prices differ above this
inline constexpr double kRelativeTolerance = 0.001;             // order-book price match, relative
inline constexpr double kDefaultPercentile = 99.0;
inline constexpr double kDefaultWindowMinutes = 1.0;

struct Trades {
    View1<double> times, prices, volumes, flags;
};
struct OrderBook {
    View1<double> times, prices, volumes;
};

enum class ExtremeKind { High, Low };
// Indices 1..n-2 whose nearest differing neighbours on both sides are below (highs) or not below (lows).
// Every index of a flat top counts.
std::vector<size_t> local_extremes(View1<double> prices, ExtremeKind kind);

enum class NonFinite { SortedAsNumbers, AfterFinite };
// The sorted order-book volume at index min(m - 1, trunc(percentile * m / 100)), m >= 1.
double volume_threshold(View1<double> volumes, double percentile, NonFinite rule);

// round(x * 1000) half away from zero, as a saturating 64-bit integer (NaN 0).
int64_t price_key(double price);
// Number of distinct price keys over trades [begin, end].
double price_count(View1<double> prices, size_t begin, size_t end);
// Sum of volumes from trade `start` while time - times[start] <= window.
double window_volume(const Trades& t, size_t start, double window);

// The length checks both versions make, with their messages; an empty book has no threshold to take.
Status check_inputs(const Trades& t, const OrderBook& book);

// Order-book entries whose volume is at or above `threshold`, in array order: the only ones a match can use.
std::vector<size_t> large_entries(View1<double> volumes, double threshold);
// Whether one of the `large` entries lies within `window` of `time` and strictly within `tolerance` of `price`.
bool large_entry_near(const OrderBook& book, const std::vector<size_t>& large, double time, double price,
                      double window, double tolerance);

struct Result6 {
    std::vector<double> process_volume, book_volume, window_volume, buy_ratio, price_count, max_decline;
};

// `time_window_minutes`: the match window W (in the times' unit, nanoseconds: minutes x 60 x 1e9);
// the breakthrough is looked for within 4 W.
Result<Result6> analyze_retreat_advance(const Trades& t, const OrderBook& book, double volume_percentile,
                                        double time_window_minutes);

}  // namespace qv::time_series::retreat_advance
