// Order-pair metrics: today's orders paired with yesterday's order of nearest exchange order number,
// each pair measured by its two orders and by the market around them.
//
// One implementation serves both entries: the Python functions on trade matrices and the pipeline forms
// on level-2 trade records (order_pair_metrics_pipeline.hpp) both widen their input into ParsedTrade and
// run compute_pair_table, so the two forms agree cell for cell on the same values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::order_pair {

// Columns of a trade matrix: time (s), price, volume, turnover, flag, bid order, ask order.
inline constexpr size_t kTradeColumns = 7;
inline constexpr int32_t kFlagBuy = 66;
inline constexpr int32_t kFlagSell = 83;
// Every time window of the family is this many seconds.
inline constexpr double kWindowSeconds = 10.0;
// The recent market window holds at most this many trades before the reference time.
inline constexpr size_t kRecentTrades = 100;

inline constexpr const char* kMsgTooFewColumns = "成交矩阵至少需要7列";
inline constexpr const char* kMsgTodayEmpty = "今日成交数据为空";
inline constexpr const char* kMsgYesterdayEmpty = "昨日成交数据为空";
inline constexpr const char* kMsgNanTime = "成交时间不能为NaN";

struct ParsedTrade {
    double time = 0.0;
    double price = 0.0;
    double volume = 0.0;
    double turnover = 0.0;
    int64_t bid_order = 0;
    int64_t ask_order = 0;
    int32_t flag = 0;
};

// Truncation toward zero, clamped to the target range, NaN giving 0.
int64_t to_i64(double x);
int32_t to_i32(double x);

// One parsed trade per row, in row order. Rows need at least 7 columns; NaN times are refused because
// a NaN has no place in the time order every window search relies on.
Result<std::vector<ParsedTrade>> parse_trades(View2<double> m);
Status check_times(std::span<const ParsedTrade> trades);

// A day's trades in ascending time order (stable), as column sequences.
struct SortedTrades {
    std::vector<double> times, prices, volumes, turnovers;
    std::vector<int32_t> flags;
    std::vector<int64_t> bid_orders, ask_orders;

    static SortedTrades from_records(std::vector<ParsedTrade> trades);
    size_t size() const { return times.size(); }
};

using PairList = std::vector<std::pair<int64_t, int64_t>>;
// For each of today's numbers, yesterday's number nearest within [(1-tol)e, (1+tol)e] (bounds truncated),
// the smaller on a tie; no pair without a candidate.
PairList find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday, double tol);

struct OrderInfo {
    std::vector<int64_t> counterparties;
    std::vector<double> times, prices, volumes;
    std::vector<int32_t> flags;
    int64_t order_id = 0;
    double turnover_sum = 0.0;
    double volume_sum = 0.0;
    double vwap = 0.0;
    double first_time = 0.0;
    double last_time = 0.0;
    double mid_time = 0.0;
    uint64_t trade_count = 0;
    bool is_buy = false;
};
using OrderMap = std::unordered_map<int64_t, OrderInfo>;
using ShadowTable = std::unordered_map<int64_t, std::vector<int64_t>>;

// Active side only: the bid order of a flag-66 trade, the ask order of any other.
OrderMap aggregate_orders(std::span<const ParsedTrade> trades);
// Both sides: every trade credited to its bid order, then to its ask order; side decided afterwards.
OrderMap aggregate_orders_v2(std::span<const ParsedTrade> trades);
// The orders sorted by first time (then number), from which any order's shadow orders are walked out
// on demand, so a day's tables never hold every order's shadow list at once.
class ShadowIndex {
public:
    explicit ShadowIndex(const OrderMap& orders);
    // The shadow orders of `id` (an order of the map), ascending and without duplicates, into `out`.
    void shadows_of(int64_t id, std::vector<int64_t>& out) const;

private:
    struct Entry {
        double first, last;
        int64_t id;
    };
    std::vector<Entry> list_;
    std::unordered_map<int64_t, size_t> position_;
};
ShadowTable compute_shadow_orders(const OrderMap& orders);
double shadow_overlap(std::span<const int64_t> a, std::span<const int64_t> b);

struct DayContext {
    double first_time = 0.0;
    double last_time = 0.0;
    double mean_price = 0.0;
    double price_range = 0.0;
    static DayContext of(const SortedTrades& s);  // s must not be empty
};

double calculate_impact1(const SortedTrades& s, double t, double vwap);
double calculate_impact2(const SortedTrades& s, double t, double vwap);
double calculate_buy_ratio_before(const SortedTrades& s, double t);
double calculate_price_radiation(const SortedTrades& s, double t, double divisor);
double calculate_order_trend(const SortedTrades& s, bool buy_side, double t);

inline constexpr size_t kPairMeasures = 16;
// today_shadow and yesterday_shadow: the two orders' shadow orders.
std::array<double, kPairMeasures> compute_metrics(const OrderInfo& today_order, const OrderInfo& yesterday_order,
                                                  const SortedTrades& today, const SortedTrades& yesterday,
                                                  std::span<const int64_t> today_shadow,
                                                  std::span<const int64_t> yesterday_shadow,
                                                  const DayContext& today_ctx, const DayContext& yesterday_ctx);

// ---- market measures of a day around a reference time t
double calculate_interval_cv_market(std::span<const double> sorted_times, double t);
double calculate_lz_complexity_market(const SortedTrades& s, double t);
double calculate_hurst_exponent_market(const SortedTrades& s, double t);
double calculate_fractal_dimension_market(const SortedTrades& s, double t);
double calculate_predation_pressure_market(const SortedTrades& s, double t);

// Single-scale rescaled-range Hurst estimate of a return series.
double rescaled_range_hurst(std::span<const double> returns);
// hurst_exponent_rs: 0.5 for 10 prices or fewer, else the estimate on the log returns.
double hurst_exponent_rs(std::span<const double> prices);

struct BoxCount {
    double dimension = 0.0;
    std::vector<double> coverage;  // one per level
};
inline constexpr const char* kMsgBoxCountLengths = "prices和times长度必须相同";
Result<BoxCount> fractal_dimension_boxcount(std::span<const double> prices, std::span<const double> times,
                                            std::span<const uint64_t> levels);

// ---- the row builders
enum class Pairing {
    SideAware,     // aggregate_orders, buy with buy and sell with sell
    SideAgnostic,  // aggregate_orders_v2, one pool of order numbers
};
struct TableRule {
    Pairing pairing = Pairing::SideAware;
    bool market_columns = true;  // false: the 33-column basic table
    bool market_per_order = false;  // evaluate the market measures once per order instead of per row
};
inline constexpr TableRule kBasic{Pairing::SideAware, false, false};
inline constexpr TableRule kMore{Pairing::SideAware, true, false};
inline constexpr TableRule kMoreV2{Pairing::SideAgnostic, true, false};
inline constexpr TableRule kMoreV2Faster{Pairing::SideAgnostic, true, true};

inline constexpr size_t kBasicColumns = 33;
inline constexpr size_t kMoreColumns = 44;

struct PairTable {
    std::vector<double> values;  // rows x names.size(), row-major
    size_t rows = 0;
    std::vector<std::string> names;
};

std::vector<std::string> column_names(bool market_columns);

// Both days must be non-empty and free of NaN times (Value errors otherwise).
Result<PairTable> compute_pair_table(std::vector<ParsedTrade> today, std::vector<ParsedTrade> yesterday,
                                     double tolerance, TableRule rule);

}  // namespace qv::order_pair
