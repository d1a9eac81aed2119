// Asymmetric large order (ALA) events of one stock-day: abnormally large resting volumes in the ten-level book,
// detected in three generations, and the 21 metrics of each event. This unit holds the records, the first
// generation's detection and entry bodies, and the one feature kernel all three generations share (their rules
// differ only where a `FeatureRules` says so).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::allo_microstructure {

inline constexpr double kEps = 1e-9;                  // "positive" means strictly above this
inline constexpr double kNanosPerSecond = 1e9;
inline constexpr int64_t kSurroundNanos = 300'000'000'000;  // the 300-second windows
inline constexpr int kFlagBuy = 66;
inline constexpr int kFlagSell = 83;

inline constexpr const char* kTradeLengthMessage = "逐笔成交数据各列长度不一致";
inline constexpr const char* kSnapLengthMessage = "盘口快照数据各列长度不一致";
inline constexpr const char* kNotContiguousMessage = "The given array is not contiguous";

struct ALATrade {
    int64_t time;
    double price;
    double volume;
    double turnover;
    int32_t flag;
};

struct Level {
    double price;
    double volume;
};

struct ALASnapshot {
    std::array<Level, 10> bid;
    std::array<Level, 10> ask;
    int64_t time;
    const std::array<Level, 10>& side(bool is_bid) const { return is_bid ? bid : ask; }
};

struct ALAEvent {
    uint64_t start_index;
    uint64_t end_index;
    int64_t start_time;
    int64_t end_time;
    uint64_t level;
    double price;
    double peak_volume;
    bool is_bid;
};

struct LabeledEvent {
    uint64_t mode_index;
    uint64_t side_index;
    ALAEvent event;
};

inline constexpr size_t kFeatureCount = 21;
using ALAFeatures = std::array<double, kFeatureCount>;  // in the order of get_feature_names()

std::vector<std::string> get_feature_names();

// The 46 caller columns, in parameter order.
struct AlaColumns {
    View1<int64_t> trade_time;
    View1<double> trade_price, trade_volume, trade_turnover;
    View1<int32_t> trade_flag;
    View1<int64_t> snap_time;
    std::array<View1<double>, 10> bid_prc, bid_vol, ask_prc, ask_vol;
};

std::vector<ALATrade> parse_trades(std::span<const int64_t> time, std::span<const double> price,
                                   std::span<const double> volume, std::span<const double> turnover,
                                   std::span<const int32_t> flag);
std::vector<ALASnapshot> parse_snapshots(std::span<const int64_t> time,
                                         const std::array<std::span<const double>, 10>& bid_prc,
                                         const std::array<std::span<const double>, 10>& bid_vol,
                                         const std::array<std::span<const double>, 10>& ask_prc,
                                         const std::array<std::span<const double>, 10>& ask_vol);

// Contiguity (in parameter order), then the trade and snapshot length contracts; then both record sequences.
struct Day {
    std::vector<ALASnapshot> snaps;
    std::vector<ALATrade> trades;
    std::vector<int64_t> snap_times, trade_times;
    bool ascending = true;  // both time lists non-decreasing: windows are found by bisection
};
Result<Day> prepare_day(const AlaColumns& cols);

// ---------------------------------------------------------------- detection options

enum class Mode { Horizontal, Vertical, Both };      // any unknown text acts as Both
enum class Sides { Bid, Ask, Both, None };           // any unknown text scans nothing
Mode mode_of(std::string_view text);
Sides sides_of(std::string_view text);
inline bool scans_bid(Sides s) { return s == Sides::Bid || s == Sides::Both; }
inline bool scans_ask(Sides s) { return s == Sides::Ask || s == Sides::Both; }
inline bool opens(Mode m, bool horizontal, bool vertical) {
    return m == Mode::Horizontal ? horizontal : m == Mode::Vertical ? vertical : (horizontal || vertical);
}

// The full lists used for "tris" and by the tris_expanded bodies.
inline const std::vector<std::string> kAllModes = {"horizontal", "vertical", "both"};
inline const std::vector<std::string> kAllSides = {"bid", "ask", "both"};

// ---------------------------------------------------------------- first-generation detection

std::vector<ALAEvent> detect_ala_events(std::span<const ALASnapshot> snaps, std::string_view mode,
                                        std::string_view side, uint64_t window_size, double k1_horizontal,
                                        double k2_vertical, double decay_threshold);
std::vector<LabeledEvent> detect_labeled_ala_events(std::span<const ALASnapshot> snaps,
                                                    const std::vector<std::string>& modes,
                                                    const std::vector<std::string>& sides, uint64_t window_size,
                                                    double k1_horizontal, double k2_vertical,
                                                    double decay_threshold);

// ---------------------------------------------------------------- features (all generations)

// Where the generations' metric rules differ.
struct FeatureRules {
    bool price_anchored;          // 2nd/3rd: follow the price (match by price, F from better-priced levels)
    bool always_bisect;           // 3rd: windows by bisection even for unsorted times
    bool m17_contributing_pairs;  // 3rd: divide by the pairs with a positive gap, not by m - 1
    bool m22_out_defaults_to_in;  // 3rd: vwap_out = vwap_in when the surrounding trades carry no volume
};
inline constexpr FeatureRules kFirstGeneration{false, false, false, false};
inline constexpr FeatureRules kSecondGeneration{true, false, false, false};
inline constexpr FeatureRules kThirdGeneration{true, true, true, true};

ALAFeatures compute_ala_features(const ALAEvent& ev, const Day& day, const FeatureRules& rules);

// The four shapes of the trades named by `trade_indices` (in that order) within [t0, t1].
std::array<double, 4> compute_temporal_morphology(std::span<const ALATrade> trades,
                                                  std::span<const size_t> trade_indices, int64_t t0, int64_t t1);

// ---------------------------------------------------------------- entry bodies

struct FeatureMatrix {
    std::vector<double> values;  // row-major, rows x names.size()
    size_t rows = 0;
    std::vector<std::string> names;
};

// Options are checked: detection_mode one of "horizontal", "vertical", "both", "tris"; side_filter one of
// "bid", "ask", "both", "tris" (ValueError otherwise).
Result<FeatureMatrix> compute_allo_microstructure_features(const AlaColumns& cols, std::string_view detection_mode,
                                                           std::string_view side_filter, double k1_horizontal,
                                                           double k2_vertical, uint64_t window_size,
                                                           double decay_threshold);
Result<std::vector<FeatureMatrix>> compute_allo_microstructure_features_tris_expanded(
    const AlaColumns& cols, double k1_horizontal, double k2_vertical, uint64_t window_size, double decay_threshold);

// A generation's detection of every listed (mode, side filter) combination, labelled by list positions.
using LabeledDetector = std::vector<LabeledEvent> (*)(std::span<const ALASnapshot> snaps,
                                                      const std::vector<std::string>& modes,
                                                      const std::vector<std::string>& sides, uint64_t window_size,
                                                      double k1_horizontal, double k2_vertical,
                                                      double decay_threshold);

// The tris_expanded body the three generations share, each with its detection and feature rules: the day's
// records, every combination's events, and nine matrices of raw rows with non-finite values as 0.
Result<std::vector<FeatureMatrix>> tris_expanded(const AlaColumns& cols, LabeledDetector detect,
                                                 const FeatureRules& rules, double k1_horizontal, double k2_vertical,
                                                 uint64_t window_size, double decay_threshold);

}  // namespace qv::allo_microstructure
