// Per-stock features of one intraday segment of one day, from the minute cube: twenty scalars, the
// summary row the segment-day clustering works on, and twelve paths over equal buckets of the segment.
#pragma once

#include <cstddef>
#include <vector>

#include "common/pool.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme {

inline constexpr size_t kSegmentFields = 34;
inline constexpr const char* kMsgSummaryDim = "summary_dim必须是3、7或17";
inline bool valid_summary_dim(size_t d) { return d == 3 || d == 7 || d == 17; }

struct SegmentDayFeatures {
    std::vector<double> ret, intraday_vol, amount, log_amt, buy_ratio, net_flow, log_avg_trade_amt, range,
        close_location, imb_12_13, depth_imbalance, imb_16_17, imb_18_19, diff_20_21, diff_22_27, imb_28_29,
        imb_28_33, flow_efficiency, big_amt_share, book_pressure;
    std::vector<double> summary;  // n_stocks x summary_dim
    // n_stocks x n_path each
    std::vector<double> ret_path, cum_ret_path, vol_path, amt_share_path, flow_path, buy_ratio_path, trade_size_path,
        imb_12_13_path, depth_path, imb_16_17_path, imb_28_29_path, diff_20_21_path;
    size_t n_path = 0;
    size_t n_stocks = 0;
    size_t summary_dim = 0;
};

// Segment [start, end) of one day (reading stops at n_minutes); needs n_fields >= 34, n_path >= 1,
// start <= end and summary_dim 3, 7 or 17 (callers check these).
SegmentDayFeatures extract_segment_day(const DayBlock& day, size_t start, size_t end, size_t n_path,
                                       size_t summary_dim);

enum class SegmentKind { FullDay, Opening, Closing };

struct SegmentSpan {
    size_t start, end, n_path;
};
// Full day [0, n) with 8 buckets; opening [0, min(n, 30)) and closing [max(n - 30, 0), n) with 6.
SegmentSpan segment_span(SegmentKind kind, size_t n_minutes);

}  // namespace qv::theme
