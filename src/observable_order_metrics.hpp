// Observable order metrics of one stock-day: episodes in which a side's ten visible levels hold
// little volume against the side's total resting volume, each described by 147 float32 values.
//
// Python-free and re-entrant: the factor pipeline calls compute_observable_order_metrics from
// several worker threads at once, one stock-day per call. Every value and intermediate is a
// float32 (the build keeps a * b + c as two roundings); times are the level-2 records' seconds,
// kept as double so they stay exact to the second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "fast_csv_reader.hpp"

namespace qv::observable_order_metrics {

inline constexpr size_t kRowWidth = 147;
inline constexpr size_t kKeptCount = 71;

struct ObservableOrderParams {
    uint64_t drop_min = 10;     // shortest run of a kind "A" episode, in snapshots
    uint64_t rolling_n = 20;    // snapshots per rolling covariance window
    uint64_t autocorr_lag = 1;  // lag of every block's autocorrelation
    float q = 0.1f;             // quantile level of the day's observable ratio used as threshold
    float forward_sec = 60.0f;  // length of a kind "B" episode after its crossing
    float pre_minutes = 5.0f;   // length of the window before each episode
};

// Snapshot range [start, end) and time window [t_start, t_end], set independently.
struct OrderSegment {
    size_t start = 0;
    size_t end = 0;
    double t_start = 0.0;
    double t_end = 0.0;
};

struct ObservableOrderGroup {
    std::vector<float> seg_flat;   // kRowWidth values per segment row
    uint64_t seg_rows = 0;
    std::vector<float> pre5_flat;  // the pre-window row of each segment, same order
    uint64_t pre5_rows = 0;
};

// Bid "A", bid "B", ask "A", ask "B".
using ObservableOrderResult = std::array<ObservableOrderGroup, 4>;
inline constexpr std::array<const char*, 4> kGroupKeys = {"bid_A", "bid_B", "ask_A", "ask_B"};

enum Side : int { kBid = 0, kAsk = 1 };

using Trades = std::span<const fast_csv_reader::TradeRecord>;
using Snapshots = std::span<const fast_csv_reader::MarketSnapshotRecord>;

// Reads the day through the level-2 reader (on the calling thread) and computes the four groups;
// the reader's error is returned unchanged.
Result<ObservableOrderResult> compute_observable_order_metrics(std::string_view code, int64_t date,
                                                               const ObservableOrderParams& params);

// The same on records already in memory.
ObservableOrderResult compute_from_records(Trades trades, Snapshots snaps,
                                           const ObservableOrderParams& params);

// The 71 kept columns of a 147-value row, ascending.
const std::vector<uint64_t>& keep_cols();
// The kept columns of each of `rows` rows of a row-major flat sequence of 147-value rows.
std::vector<float> filter_cols(std::span<const float> flat, uint64_t rows,
                               std::span<const uint64_t> kept);

// ---- numeric building blocks (also used by the tests)

// Mean, sample standard deviation, skewness, lag autocorrelation, correlation with 1..n.
std::array<float, 5> aggregate5(std::span<const float> x, uint64_t autocorr_lag);
// Determinant of the population covariance of a row-major rows x cols matrix (NaN when
// rows < cols, 0 for a singular matrix or one holding NaN or infinity).
float cov_det(std::span<const float> m, size_t rows, size_t cols);
// Quantile of the finite values at level q by linear interpolation; NaN when none is finite.
// A q above 1 gives the largest value.
float ratio_quantile(std::span<const float> ratios, float q);

// Per-snapshot series of one side (0 bid, 1 ask).
std::vector<float> precompute_vol_trend(Snapshots snaps, int side);
std::vector<float> precompute_vol_std(Snapshots snaps, int side);
struct DetPairs {
    std::vector<float> det;
    std::vector<float> abs_det;
};
DetPairs precompute_roll10_det(Snapshots snaps, int side, uint64_t rolling_n);
DetPairs precompute_roll20_det(Snapshots snaps, uint64_t rolling_n);

// Everything one row needs besides the segment.
struct DayContext {
    Snapshots snaps;
    Trades trades;
    uint64_t autocorr_lag = 1;
    std::array<std::vector<float>, 4> imbalance;  // level 1, 1-5, 1-10, 6-10
    std::array<std::vector<float>, 2> trend;      // by side
    std::array<std::vector<float>, 2> vol_std;    // by side
    std::array<DetPairs, 2> roll10;               // by side
    DetPairs roll20;
};
DayContext prepare_day(Snapshots snaps, Trades trades, const ObservableOrderParams& params);

std::vector<float> compute_segment_features(const OrderSegment& seg, const DayContext& day,
                                            int side);

}  // namespace qv::observable_order_metrics
