// Order contamination: trades of small orders relabelled with the order number of the nearest-in-time
// trade of a large order (the top share of orders by summed volume) within a time window.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::order_contamination {

inline constexpr const char* kMsgLengths = "输入数组长度不一致";
inline constexpr const char* kMsgTooMany = "成交数过多: 至多 4294967294 笔";
inline constexpr size_t kParallelThreads = 5;

struct Params {
    double share = 0.1;                   // top_percentile / 100, bounded to [0.01, 1]
    int64_t window_ns = 1'000'000'000;    // half-width of the window, nanoseconds
    static Params from(double top_percentile, double time_window_seconds);
};

// Times are taken in ascending order; arrays must have equal lengths.
Result<std::vector<int64_t>> contaminate(View1<int64_t> exchtime, View1<int64_t> order, View1<int64_t> volume,
                                         Params p);
// The same column computed on a private pool of five threads.
Result<std::vector<int64_t>> contaminate_parallel(View1<int64_t> exchtime, View1<int64_t> order,
                                                  View1<int64_t> volume, Params p);
// (new bid column, new ask column): each side ranked by itself and relabelled from the other side's
// large trades.
Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> contaminate_bilateral(View1<int64_t> exchtime,
                                                                                   View1<int64_t> bid_order,
                                                                                   View1<int64_t> ask_order,
                                                                                   View1<int64_t> volume, Params p);

}  // namespace qv::order_contamination
