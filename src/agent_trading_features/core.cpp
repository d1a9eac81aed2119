/*
 * Derives per-fill features of one agent's trades against a market tape, then reshapes them into
 * an event matrix, a time grid and a cross-agent parameter axis. compute_agent_features walks the
 * fills once, carrying FIFO lots, running PnL, drawdown and return sums, so each row reflects only
 * the fills up to it. build_event_feature_array copies those rows into the first 23 columns and
 * adds sequence and impact columns. The grid builder reads the EventFeatures built for the same
 * fills, so the event array must exist first.
 */
#include "agent_trading_features/core.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace qv::agent_trading_features {

namespace {

constexpr double kTiny = 1e-10;
constexpr double kEps = 1e-12;
constexpr int64_t kNsPerMinute = 60'000'000'000;
// Forward horizons in nanoseconds for the 1 s and 5 s impact columns.
constexpr int64_t kImpactShortNs = 1'000'000'000;
constexpr int64_t kImpactLongNs = 5'000'000'000;

// The order must match the first 23 values written per row by build_event_feature_array. Renaming
// or reordering here has to follow that array.
const std::vector<std::string>& base_names() {
    static const std::vector<std::string> names = {
        "timestamp",           "post_trade_price_trend", "order_id_diff",          "pre_trade_count",
        "post_trade_count",    "price_deviation",        "pre_trade_volatility",   "post_trade_volatility",
        "sync_rate_same_direction", "max_drawdown",      "max_drawdown_duration",  "profit_concentration",
        "gain_loss_ratio",     "avg_holding_duration",   "exposure_utilization",   "trading_density",
        "sharpe_ratio",        "sortino_ratio",          "calmar_ratio",           "cumulative_return",
        "excess_return",       "current_position",       "cumulative_volume"};
    return names;
}
// Names of event columns 23 to 31, in the order they are written. Together with the base names
// this makes 32, which is the event array's kCols.
const std::vector<std::string>& fast_names() {
    static const std::vector<std::string> names = {
        "inter_trade_dt_ns", "signed_volume",  "direction_flip", "run_length_same_direction",
        "volume_participation", "impact_inst_1s", "impact_inst_5s", "impact_reversion_5s", "burstiness_running"};
    return names;
}

// Lots opened by buys (long) or sells (short), matched first in, first out.
struct Lots {
    // At most one side holds lots at any time. A fill opens a lot on its own side only once the
    // opposite side is empty.
    std::deque<OpenLot> longs, shorts;

    // Realised PnL of a fill; directions other than buy and sell leave the lots alone.
    double match(int64_t t, double p, double v, int32_t d) {
        if (d != kBuy && d != kSell) return 0.0;
        // Negative volumes count as zero, and a volume at or below kTiny changes nothing.
        double q = std::fmax(v, 0.0);
        if (q <= kTiny) return 0.0;
        auto& against = d == kBuy ? shorts : longs;
        auto& with = d == kBuy ? longs : shorts;
        // A buy earns lot price - p on a short lot; a sell earns p - lot price on a long lot.
        const double sign = d == kBuy ? 1.0 : -1.0;
        double r = 0.0;
        while (!against.empty()) {
            OpenLot& lot = against.front();
            // Partly consumes the oldest lot. For example, a sell of 3 at 12 against a long lot of
            // 5 at 10 leaves 2 at 10 and realises 3 × (10 − 12) × −1 = 6.
            if (q < lot.volume) {
                lot.volume -= q;
                r += q * (lot.price - p) * sign;
                q = 0.0;
                break;
            }
            q -= lot.volume;
            r += lot.volume * (lot.price - p) * sign;
            against.pop_front();
            if (q <= kTiny) break;
        }
        // Any volume left after the opposite side is cleared opens a lot at this fill's time and
        // price. For example, a buy of 7 against one short lot of 4 opens a long lot of 3.
        if (against.empty() && q > kTiny) with.push_back({t, p, q});
        return r;
    }
    double unrealized(double p) const {
        double u = 0.0;
        for (const auto& l : longs) u += l.volume * (p - l.price);
        for (const auto& l : shorts) u += l.volume * (l.price - p);
        return u;
    }
    double position() const {
        double a = 0.0, b = 0.0;
        for (const auto& l : longs) a += l.volume;
        for (const auto& l : shorts) b += l.volume;
        return a - b;
    }
    // Returns the volume-weighted mean age of all open lots at time t. A lot stamped after t
    // counts as age zero.
    double avg_holding(int64_t t) const {
        double num = 0.0, den = 0.0;
        for (const auto* q : {&longs, &shorts})
            for (const auto& l : *q) {
                num += l.volume * static_cast<double>(std::max<int64_t>(sat_sub(t, l.timestamp), 0));
                den += l.volume;
            }
        return den < kTiny ? 0.0 : num / den;
    }
};

// Positive realised PnLs kept in descending order as they arrive, with their sum in arrival order, so each fill
// costs one insertion and one partial sum instead of a sort of the whole history.
class ProfitConcentration {
public:
    // !(r > 0) rejects zero, negative and NaN values. upper_bound with greater<> keeps the vector
    // descending and puts an equal value after the existing ones.
    void add(double r) {
        if (!(r > 0)) return;
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), r, std::greater<>()), r);
        total_ += r;
    }
    double value() const {
        if (total_ < kTiny) return 0.0;
        // Returns the share of total gain earned by the largest tenth of winning fills, with at
        // least one counted. For example, 25 gains take the top ceil(2.5) = 3 over the total.
        size_t k = static_cast<size_t>(std::ceil(0.1 * static_cast<double>(sorted_.size())));
        k = std::min(std::max<size_t>(k, 1), sorted_.size());
        double top = 0.0;
        for (size_t i = 0; i < k; ++i) top += sorted_[i];
        return top / total_;
    }

private:
    std::vector<double> sorted_;
    double total_ = 0.0;
};

// Gains and losses summed in arrival order, as a re-scan of the lists would.
double gain_loss_ratio(const PnLState& s, double gain_sum, double loss_sum) {
    // Returns the neutral 1.0 until there is at least one gain and one loss. When the losses
    // average below kTiny, any positive mean gain gives infinity.
    if (s.gains.empty() || s.losses.empty()) return 1.0;
    const double g = gain_sum / static_cast<double>(s.gains.size());
    const double l = std::abs(loss_sum) / static_cast<double>(s.losses.size());
    if (l >= kTiny) return g / l;
    return g > 0 ? std::numeric_limits<double>::infinity() : 1.0;
}

// Per-fill view of the other agents for the synchronisation rate.
struct OtherAgent {
    std::vector<int64_t> times;
    std::vector<int32_t> dirs;
    // Lets sync_rate skip an agent that never traded in the fill's direction, without scanning its
    // window.
    std::vector<int32_t> present;  // distinct directions, sorted
};

// Returns the fraction of other agents that ever traded in direction d and have a fill in d within
// [t − half, t + half]. For example, three such agents with two of them in the window give 2/3.
// Agents with no fills, or none in d, are left out of the denominator. The binary searches need
// each agent's times in ascending order.
double sync_rate(const std::vector<OtherAgent>& others, int64_t t, int32_t d, int64_t half) {
    size_t considered = 0, synced = 0;
    const int64_t lo_t = sat_sub(t, half), hi_t = sat_add(t, half);
    for (const auto& o : others) {
        if (o.times.empty()) continue;
        if (!std::binary_search(o.present.begin(), o.present.end(), d)) continue;
        ++considered;
        const auto lo = std::lower_bound(o.times.begin(), o.times.end(), lo_t) - o.times.begin();
        const auto hi = std::upper_bound(o.times.begin(), o.times.end(), hi_t) - o.times.begin();
        for (auto k = lo; k < hi; ++k)
            if (o.dirs[static_cast<size_t>(k)] == d) {
                ++synced;
                break;
            }
    }
    return considered == 0 ? 0.0 : static_cast<double>(synced) / static_cast<double>(considered);
}

}  // namespace

std::vector<std::string> get_base_feature_names_internal() { return base_names(); }
std::vector<std::string> get_fast_event_feature_names_internal() { return fast_names(); }
// Base names followed by the fast names, 32 in all, matching the event array's column count.
std::vector<std::string> get_event_feature_names_internal() {
    auto v = base_names();
    v.insert(v.end(), fast_names().begin(), fast_names().end());
    return v;
}
// Eleven names, one per column written by build_time_grid_feature_array.
std::vector<std::string> get_time_grid_feature_names_internal() {
    return {"grid_timestamp",      "trade_count",         "trade_density",  "signed_volume_sum",
            "buy_ratio",           "flip_rate",           "impact_inst_1s_mean", "impact_inst_5s_mean",
            "position_last",       "cum_return_delta",    "cum_volume_delta"};
}
// Thirteen names, one per column written by build_param_axis_feature_array.
std::vector<std::string> get_param_axis_feature_names_internal() {
    return {"timestamp",
            "crowding_index_same_direction",
            "active_agent_ratio",
            "param_dispersion_trade_count",
            "param_dispersion_signed_flow",
            "minority_score",
            "lead_lag_score",
            "param_slope_signed_flow",
            "param_curvature_signed_flow",
            "param_monotonicity_signed_flow",
            "param_turning_points_signed_flow",
            "response_nonlinearity",
            "target_flow_rank"};
}

// Every span must have at least ts.size() elements. Turnover is taken as given here rather than
// computed from price and volume.
std::vector<MarketTradeWithOrders> build_market_trades(std::span<const int64_t> ts, std::span<const double> prices,
                                                       std::span<const double> volumes,
                                                       std::span<const double> turnovers,
                                                       std::span<const int32_t> flags,
                                                       std::span<const int64_t> bid_ids,
                                                       std::span<const int64_t> ask_ids) {
    std::vector<MarketTradeWithOrders> m(ts.size());
    for (size_t i = 0; i < ts.size(); ++i)
        m[i] = {ts[i], prices[i], volumes[i], turnovers[i], bid_ids[i], ask_ids[i], flags[i]};
    return m;
}

// Validates the fill arrays against the tape. They must be non-empty and of equal length, and
// every index must lie inside the tape in non-decreasing order, with equal neighbours allowed.
// Each error message starts with label, and each fill takes its timestamp and price from the tick
// it references.
Result<std::vector<AgentTrade>> build_agent_trades(std::span<const uint64_t> idx, std::span<const int32_t> dirs,
                                                   std::span<const double> vols, MarketTape market,
                                                   const std::string& label) {
    if (idx.empty()) return value_error(label + "交易数据为空");
    if (dirs.size() != idx.size() || vols.size() != idx.size())
        return value_error(label + "的 market_indices/directions/volumes 长度必须一致");
    auto out_of_range = [&](uint64_t i) {
        return value_error(label + "交易索引 " + std::to_string(i) + " 超出市场数据范围");
    };
    // The first index is checked on its own so the loop can compare each later index with its
    // predecessor.
    if (idx[0] >= market.size()) return out_of_range(idx[0]);
    for (size_t k = 1; k < idx.size(); ++k) {
        if (idx[k] >= market.size()) return out_of_range(idx[k]);
        if (idx[k] < idx[k - 1]) return value_error(label + "的 market_indices 必须按升序排列");
    }
    std::vector<AgentTrade> fills(idx.size());
    for (size_t k = 0; k < idx.size(); ++k) {
        const auto& m = market[static_cast<size_t>(idx[k])];
        fills[k] = {m.timestamp, idx[k], vols[k], m.price, dirs[k]};
    }
    return fills;
}

std::vector<AgentFeatureRow> compute_agent_features(MarketTape market, Fills fills, int64_t window_ns,
                                                    const std::vector<std::vector<AgentTrade>>* others) {
    std::vector<AgentFeatureRow> rows;
    rows.reserve(fills.size());
    // Benchmark: the day's volume-weighted price, else the mean price when nothing traded.
    double turnover = 0.0, volume = 0.0, price_sum = 0.0;
    for (const auto& m : market) {
        turnover += m.turnover;
        volume += m.volume;
        price_sum += m.price;
    }
    // For example, turnover 2100 over volume 200 gives a benchmark of 10.5. A tape with no volume
    // falls back to the mean price, and an empty tape gives 0, which zeroes price_deviation.
    const double bench = volume < kTiny ? (market.empty() ? 0.0 : price_sum / static_cast<double>(market.size()))
                                        : turnover / volume;

    std::vector<OtherAgent> other_view;
    if (others) {
        for (const auto& o : *others) {
            OtherAgent a;
            for (const auto& f : o) {
                a.times.push_back(f.timestamp);
                a.dirs.push_back(f.direction);
            }
            // Sorted and de-duplicated so sync_rate can binary-search the directions an agent
            // used.
            a.present = a.dirs;
            std::sort(a.present.begin(), a.present.end());
            a.present.erase(std::unique(a.present.begin(), a.present.end()), a.present.end());
            other_view.push_back(std::move(a));
        }
    }
    // The sync window is centred on each fill. Integer division means an odd window_ns loses one
    // nanosecond.
    const int64_t half = window_ns / 2;

    PnLState s;
    Lots lots;
    ProfitConcentration concentration;
    double gain_sum = 0.0, loss_sum = 0.0;
    double notional = 0.0, cum_volume = 0.0;
    int64_t exposure = 0;
    std::vector<double> return_incs;
    double inc_sum = 0.0, neg_sum = 0.0;
    size_t neg_count = 0;
    double prev_cum_return = 0.0;
    std::optional<int64_t> prev_t;
    double prev_position = 0.0;
    std::optional<int64_t> t0;
    // The first fill's price is the buy-and-hold reference used by excess_return.
    const double p0 = fills.empty() ? 0.0 : fills[0].price;

    for (size_t i = 0; i < fills.size(); ++i) {
        const auto& f = fills[i];
        // A fill whose index lies outside the tape produces no row.
        if (f.market_index >= market.size()) continue;
        const auto& mt = market[static_cast<size_t>(f.market_index)];
        const int64_t t = f.timestamp;
        const double p = f.price, v = f.volume;
        AgentFeatureRow row;
        row.timestamp = t;
        // Absolute difference of the tick's bid and ask order ids. The subtraction is done in
        // unsigned arithmetic so it wraps instead of overflowing, and INT64_MIN, which has no
        // positive counterpart, is kept as is.
        row.order_id_diff = static_cast<int64_t>(static_cast<uint64_t>(mt.bid_order_id) -
                                                 static_cast<uint64_t>(mt.ask_order_id));
        row.order_id_diff = row.order_id_diff == std::numeric_limits<int64_t>::min()
                                ? row.order_id_diff
                                : (row.order_id_diff < 0 ? -row.order_id_diff : row.order_id_diff);
        const auto pre = compute_window_stats_by_index(market, f.market_index, window_ns, WindowSide::PreTrade);
        const auto post = compute_window_stats_by_index(market, f.market_index, window_ns, WindowSide::PostTrade);
        row.pre_trade_count = pre.count;
        row.pre_trade_volatility = pre.volatility;
        row.post_trade_count = post.count;
        row.post_trade_volatility = post.volatility;
        row.post_trade_price_trend = post.trend;
        row.price_deviation = std::abs(bench) > kEps ? (p - bench) / bench : 0.0;
        if (!t0) t0 = t;
        // Adds the time since the previous fill only when the position held after that fill was
        // non-zero. Exposure therefore measures time spent holding a position.
        if (prev_t && std::abs(prev_position) > kTiny) {
            const int64_t gap = sat_sub(t, *prev_t);
            if (gap > 0) exposure = sat_add(exposure, gap);
        }
        // Lots are matched before unrealised PnL and position are read, so both include this fill.
        const double r = lots.match(t, p, v, f.direction);
        s.realized += r;
        // Only realised amounts larger than kTiny enter the gain and loss lists, their sums and
        // the concentration. A fill that only opens a lot adds nothing to them.
        if (std::abs(r) > kTiny) {
            s.realized_list.push_back(r);
            (r > 0 ? s.gains : s.losses).push_back(r);
            (r > 0 ? gain_sum : loss_sum) += r;
            concentration.add(r);
        }
        s.unrealized = lots.unrealized(p);
        s.total = s.realized + s.unrealized;
        s.position = lots.position();
        // The peak is reset on the first fill or on a new high. Otherwise a deeper fall updates
        // the maximum drawdown and its duration, measured from the peak's time. For example,
        // totals 5, 8 and 3 give peak 8 and a drawdown of 5 at the third fill.
        if (i == 0 || s.total >= s.peak) {
            s.peak = s.total;
            s.peak_time = t;
        } else if (s.peak - s.total > s.max_drawdown) {
            s.max_drawdown = s.peak - s.total;
            if (s.peak_time) s.max_drawdown_duration = sat_sub(t, *s.peak_time);
        }
        row.max_drawdown = s.max_drawdown;
        row.max_drawdown_duration = s.max_drawdown_duration;
        row.profit_concentration = concentration.value();
        row.gain_loss_ratio = gain_loss_ratio(s, gain_sum, loss_sum);
        row.avg_holding_duration = lots.avg_holding(t);
        const int64_t elapsed = sat_sub(t, *t0);
        // On the first fill, or a fill at the same time, no time has passed. Exposure is then 1
        // when a position is held, and density is 0.
        if (elapsed < 1) {
            row.exposure_utilization = std::abs(s.position) > kTiny ? 1.0 : 0.0;
            row.trading_density = 0.0;
        } else {
            // trading_density counts fills per minute since the first fill. For example, 10 fills
            // over 120 s give 10 / 2 = 5.
            row.exposure_utilization = static_cast<double>(exposure) / static_cast<double>(elapsed);
            row.trading_density = static_cast<double>(i + 1) /
                                  (static_cast<double>(elapsed) / static_cast<double>(kNsPerMinute));
        }
        notional += std::abs(p * v);
        // Total PnL over the gross notional traded so far. For example, PnL 50 on notional 10'000
        // gives 0.005.
        const double cum_return = notional > kTiny ? s.total / notional : 0.0;
        // Increments start from the second fill, since the first fill has nothing to differ from.
        if (i > 0) {
            const double inc = cum_return - prev_cum_return;
            return_incs.push_back(inc);
            // Sums kept in list order equal a re-scan's; only the deviations need the whole history.
            inc_sum += inc;
            if (inc < 0) {
                neg_sum += inc;
                ++neg_count;
            }
        }
        // Sharpe and Sortino need at least two increments. Until then the row keeps
        // AgentFeatureRow's own values.
        if (return_incs.size() > 1) {
            const double cnt = static_cast<double>(return_incs.size());
            const double m = inc_sum / cnt;
            const double neg_mean = neg_count ? neg_sum / static_cast<double>(neg_count) : 0.0;
            double ss = 0.0, neg_ss = 0.0;
            for (double x : return_incs) {
                ss += (x - m) * (x - m);
                if (x < 0) neg_ss += (x - neg_mean) * (x - neg_mean);
            }
            // Population standard deviation, dividing by the count. Sortino uses the spread of
            // negative increments around their own mean, which needs two of them. With fewer, or
            // with a spread below kTiny, Sortino is infinity for a positive mean and 0 otherwise.
            const double sd = std::sqrt(ss / cnt);
            row.sharpe_ratio = sd >= kTiny ? m / sd : 0.0;
            const double q = neg_count >= 2 ? std::sqrt(neg_ss / static_cast<double>(neg_count)) : 0.0;
            if (neg_count >= 2 && q >= kTiny) row.sortino_ratio = m / q;
            else row.sortino_ratio = m > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
        // Calmar divides total PnL, not a return, by the maximum drawdown, and stays 0 until a
        // drawdown exists.
        row.calmar_ratio = s.max_drawdown > kTiny ? s.total / s.max_drawdown : 0.0;
        row.cumulative_return = cum_return;
        // Subtracts the price change since the first fill. For example, a price move from 10 to 11
        // subtracts 0.1.
        row.excess_return = std::abs(p0) > kEps ? cum_return - (p - p0) / p0 : 0.0;
        // Without other agents the rate is 1.0 rather than 0.
        row.sync_rate_same_direction = others ? sync_rate(other_view, t, f.direction, half) : 1.0;
        cum_volume += v;
        row.current_position = s.position;
        row.cumulative_volume = cum_volume;
        rows.push_back(row);
        // These three values carry to the next fill, feeding the return increment, the exposure
        // gap and its holding test.
        prev_cum_return = cum_return;
        prev_t = t;
        prev_position = s.position;
    }
    return rows;
}

// Row k pairs rows[k] with fills[k], so the rows must come from the same fills in the same order.
// Only the first min(rows, fills) of each are used.
EventFeatures build_event_feature_array(std::span<const AgentFeatureRow> rows, Fills fills, MarketTape market) {
    EventFeatures ev;
    const size_t n = std::min(rows.size(), fills.size());
    constexpr size_t kCols = 32;
    ev.matrix.names = get_event_feature_names_internal();
    ev.matrix.rows = n;
    ev.matrix.values.assign(n * kCols, 0.0);
    // Impacts are kept in ev as well, because the time grid averages them per bucket.
    const auto i1 = compute_forward_signed_impact(fills.first(n), market, kImpactShortNs);
    const auto i5 = compute_forward_signed_impact(fills.first(n), market, kImpactLongNs);
    ev.signed_volume.resize(n);
    ev.direction_flip.resize(n);
    ev.impact_1s = i1;
    ev.impact_5s = i5;
    // Running state: Welford's mean and sum of squared deviations of the gaps between fills, plus
    // the length of the current same-direction run.
    double gaps = 0.0, mu = 0.0, m2 = 0.0, run = 1.0;
    for (size_t k = 0; k < n; ++k) {
        const auto& r = rows[k];
        const auto& f = fills[k];
        double* o = &ev.matrix.values[k * kCols];
        const double base[23] = {static_cast<double>(r.timestamp),
                                 r.post_trade_price_trend,
                                 static_cast<double>(r.order_id_diff),
                                 static_cast<double>(r.pre_trade_count),
                                 static_cast<double>(r.post_trade_count),
                                 r.price_deviation,
                                 r.pre_trade_volatility,
                                 r.post_trade_volatility,
                                 r.sync_rate_same_direction,
                                 r.max_drawdown,
                                 static_cast<double>(r.max_drawdown_duration),
                                 r.profit_concentration,
                                 r.gain_loss_ratio,
                                 r.avg_holding_duration,
                                 r.exposure_utilization,
                                 r.trading_density,
                                 r.sharpe_ratio,
                                 r.sortino_ratio,
                                 r.calmar_ratio,
                                 r.cumulative_return,
                                 r.excess_return,
                                 r.current_position,
                                 r.cumulative_volume};
        std::copy(std::begin(base), std::end(base), o);
        double gap = 0.0, flip = 0.0, burst = 0.0;
        if (k > 0) {
            // Gaps are clamped at zero when times go backwards.
            gap = static_cast<double>(std::max<int64_t>(sat_sub(f.timestamp, fills[k - 1].timestamp), 0));
            flip = f.direction != fills[k - 1].direction ? 1.0 : 0.0;
            run = f.direction == fills[k - 1].direction ? run + 1.0 : 1.0;
            gaps += 1.0;
            // Welford's update. For example, gaps 2 and 4 give mu 3 and m2 2, so sigma = sqrt(2 /
            // 2) = 1.
            const double delta = gap - mu;
            mu += delta / gaps;
            m2 += delta * (gap - mu);
            const double sigma = gaps > 1.0 ? std::sqrt(m2 / gaps) : 0.0;
            // Burstiness (sigma − mu) / (sigma + mu) lies in [−1, 1]. It is −1 for evenly spaced
            // fills and grows as fills cluster. For example, mu 3 and sigma 1 give −0.5.
            burst = std::abs(mu + sigma) >= kEps ? (sigma - mu) / (mu + sigma) : 0.0;
        }
        const double sv = f.volume * direction_sign(f.direction);
        const double mv = f.market_index < market.size() ? market[static_cast<size_t>(f.market_index)].volume : 0.0;
        o[23] = gap;
        o[24] = sv;
        o[25] = flip;
        o[26] = run;
        // Participation is the fill's volume over the tick's market volume. It is 0 when the tick
        // has no volume or lies outside the tape.
        o[27] = std::abs(mv) >= kEps ? f.volume / mv : 0.0;
        o[28] = i1[k];
        o[29] = i5[k];
        // Measures how much of the 1 s impact is gone by 5 s. For example, 0.004 followed by 0.001
        // gives 0.75.
        o[30] = std::abs(i1[k]) >= kEps ? (i1[k] - i5[k]) / i1[k] : 0.0;
        o[31] = burst;
        ev.signed_volume[k] = sv;
        ev.direction_flip[k] = flip;
    }
    return ev;
}

// Buckets fills into grid_ns intervals starting at the first fill's time floored to the grid, up
// to the last fill's bucket. A range needing more than kMaxGridBuckets buckets is refused. Counts
// and sums per bucket give the rate columns. Position, cumulative return and cumulative volume
// take the bucket's last fill and carry across empty buckets.
Result<FeatureMatrix> build_time_grid_feature_array(Fills fills, std::span<const AgentFeatureRow> rows,
                                                    const EventFeatures& ev, int64_t grid_ns) {
    constexpr size_t kCols = 11;
    FeatureMatrix out;
    out.names = get_time_grid_feature_names_internal();
    const size_t n = std::min(fills.size(), rows.size());
    if (n == 0 || grid_ns <= 0) return out;
    using i128 = __int128;
    const i128 g = grid_ns;
    i128 first = fills[0].timestamp;
    // For example, with grid 1000 and first time −1500, truncation gives −1000, which is above
    // −1500, so start becomes −2000.
    i128 start = first / g * g;
    if (start > first) start -= g;  // floor division for negative times
    const i128 span = static_cast<i128>(fills[n - 1].timestamp) - start;
    // A last fill before the grid start (only on a tape whose times decrease) leaves the first bucket alone.
    const i128 buckets = span < 0 ? 1 : span / g + 1;
    if (buckets > static_cast<i128>(kMaxGridBuckets))
        return value_error("时间网格桶数 " + std::to_string(static_cast<unsigned long long>(
                                                 std::min<i128>(buckets, std::numeric_limits<uint64_t>::max()))) +
                           " 超过上限 " + std::to_string(kMaxGridBuckets) + "，请增大 grid_ms");
    const auto B = static_cast<size_t>(buckets);
    struct Acc {
        uint64_t count = 0, buys = 0;
        double sv = 0, i1 = 0, i5 = 0, flips = 0, pos = 0, cr = 0, cv = 0;
    };
    std::vector<Acc> acc(B);
    for (size_t k = 0; k < n; ++k) {
        const i128 off = static_cast<i128>(fills[k].timestamp) - start;
        if (off < 0 || off / g >= buckets) continue;  // outside the span: an unordered tape
        auto& a = acc[static_cast<size_t>(off / g)];
        ++a.count;
        a.sv += ev.signed_volume[k];
        a.i1 += ev.impact_1s[k];
        a.i5 += ev.impact_5s[k];
        a.flips += ev.direction_flip[k];
        if (fills[k].direction == kBuy) ++a.buys;
        // Overwritten by each fill in the bucket, so the last in fill order wins.
        a.pos = rows[k].current_position;
        a.cr = rows[k].cumulative_return;
        a.cv = rows[k].cumulative_volume;
    }
    out.rows = B;
    out.values.assign(B * kCols, 0.0);
    double P = 0, C = 0, V = 0;
    for (size_t j = 0; j < B; ++j) {
        const auto& a = acc[j];
        double* o = &out.values[j * kCols];
        const double cnt = static_cast<double>(a.count);
        o[0] = static_cast<double>(start + static_cast<i128>(j) * g);
        o[1] = cnt;
        // Fills per second. For example, 3 fills in a 500 ms bucket give 6.
        o[2] = cnt * 1e9 / static_cast<double>(grid_ns);
        o[3] = a.sv;
        o[4] = a.count ? static_cast<double>(a.buys) / cnt : 0.0;
        // Divides by count − 1. Each direction_flip compares a fill with the previous fill
        // overall, which may lie in an earlier bucket.
        o[5] = a.count >= 2 ? a.flips / (cnt - 1.0) : 0.0;
        o[6] = a.count ? a.i1 / cnt : 0.0;
        o[7] = a.count ? a.i5 / cnt : 0.0;
        // Empty buckets repeat the last known position and show zero change in cumulative return
        // and volume.
        if (a.count) P = a.pos;
        o[8] = P;
        const double c_new = a.count ? a.cr : C;
        o[9] = c_new - C;
        C = c_new;
        const double v_new = a.count ? a.cv : V;
        o[10] = v_new - V;
        V = v_new;
    }
    return out;
}

// For each target fill, compares every agent over a window centred on the fill's time. Per-agent
// fill counts and signed flows are ordered along a parameter axis, using the given params or else
// the agent index. They are then summarised as crowding, activity, dispersion, slope, curvature,
// monotonicity, turning points and the target's rank. The window bounds only move forward, so
// target fills and each agent's fills must be in ascending time.
Result<FeatureMatrix> build_param_axis_feature_array(Fills target, size_t target_idx,
                                                     const std::vector<std::vector<AgentTrade>>& agents,
                                                     int64_t param_window_ns,
                                                     const std::optional<std::vector<double>>& params) {
    constexpr size_t kCols = 13;
    FeatureMatrix out;
    out.names = get_param_axis_feature_names_internal();
    const size_t n = agents.size();
    if (target.empty() || n == 0) return out;
    if (params && params->size() != n) return value_error("all_agent_params 长度必须与Agent数量一致");

    std::vector<double> param(n);
    for (size_t a = 0; a < n; ++a) param[a] = params ? (*params)[a] : static_cast<double>(a);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // NaN sorts after every number (equal among themselves), which keeps the ordering strict and weak.
    std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) {
        const double x = param[l], y = param[r];
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x < y;
    });
    std::vector<double> xs(n);
    for (size_t j = 0; j < n; ++j) xs[j] = param[order[j]];

    // Prefix sums of signed volume, so the flow over fills [lo, up) is cum[up] − cum[lo].
    std::vector<std::vector<double>> cum(n);
    for (size_t a = 0; a < n; ++a) {
        cum[a].assign(agents[a].size() + 1, 0.0);
        for (size_t k = 0; k < agents[a].size(); ++k)
            cum[a][k + 1] = cum[a][k] + agents[a][k].volume * direction_sign(agents[a][k].direction);
    }
    // Half-window of at least 1 ns.
    const int64_t h = std::max<int64_t>(param_window_ns / 2, 1);
    std::vector<size_t> lower(n, 0), upper(n, 0);
    std::vector<double> counts(n), flows(n), ys(n);
    const double dn = static_cast<double>(n);

    out.rows = target.size();
    out.values.assign(target.size() * kCols, 0.0);
    for (size_t r = 0; r < target.size(); ++r) {
        const int64_t t = target[r].timestamp;
        const double st = direction_sign(target[r].direction);
        const int64_t lo_t = sat_sub(t, h), hi_t = sat_add(t, h);
        size_t crowding = 0, active = 0, active_others = 0, followers = 0;
        for (size_t a = 0; a < n; ++a) {
            const auto& f = agents[a];
            counts[a] = 0.0;
            flows[a] = 0.0;
            if (f.empty()) continue;
            // lo and up persist across target fills. lo skips fills before t − h and up extends
            // through fills at or before t + h, giving the range [lo, up) in amortised linear
            // time.
            size_t& lo = lower[a];
            size_t& up = upper[a];
            while (lo < f.size() && f[lo].timestamp < lo_t) ++lo;
            if (up < lo) up = lo;
            while (up < f.size() && f[up].timestamp <= hi_t) ++up;
            counts[a] = static_cast<double>(up - lo);
            flows[a] = cum[a][up] - cum[a][lo];
            if (up > lo) {
                ++active;
                if (a != target_idx) {
                    ++active_others;
                    // An active other agent counts as a follower when its first fill in the window
                    // is at or after the target's time.
                    if (f[lo].timestamp >= t) ++followers;
                }
            }
            // Counts agents whose window flow has the target fill's sign, the target agent
            // included.
            if (st * flows[a] > 0) ++crowding;
        }
        for (size_t j = 0; j < n; ++j) ys[j] = flows[order[j]];
        double* o = &out.values[r * kCols];
        o[0] = static_cast<double>(t);
        o[1] = static_cast<double>(crowding) / dn;
        o[2] = static_cast<double>(active) / dn;
        // Population standard deviations across agents. A single agent has none.
        o[3] = n == 1 ? 0.0 : population_std(counts);
        o[4] = n == 1 ? 0.0 : population_std(flows);
        double total = 0.0;
        for (double x : flows) total += x;
        const double fs = total > kEps ? 1.0 : total < -kEps ? -1.0 : 0.0;
        // Minority is 1 when the summed flow of all agents has a definite sign that differs from
        // the target's direction sign.
        o[5] = (fs != 0.0 && fs != st) ? 1.0 : 0.0;
        o[6] = active_others == 0 ? 0.0 : static_cast<double>(followers) / static_cast<double>(active_others);
        double slope = 0.0;
        if (n > 1) {
            // Least-squares slope of flow against the sorted parameter. It stays 0 when all
            // parameters are equal.
            const double xm = mean_of(xs), ym = mean_of(ys);
            double num = 0.0, den = 0.0;
            for (size_t j = 0; j < n; ++j) {
                num += (xs[j] - xm) * (ys[j] - ym);
                den += (xs[j] - xm) * (xs[j] - xm);
            }
            if (std::abs(den) >= kEps) slope = num / den;
        }
        o[7] = slope;
        double curv = 0.0;
        if (n > 2) {
            double sum = 0.0;
            size_t used = 0;
            for (size_t j = 1; j + 1 < n; ++j) {
                // Second differences over uneven spacing, averaged over interior points whose
                // neighbouring gaps are not tiny. For example, xs 0, 1, 2 with ys 0, 1, 4 give (3
                // − 1) / 1 = 2.
                const double d1 = xs[j] - xs[j - 1], d2 = xs[j + 1] - xs[j], hs = (xs[j + 1] - xs[j - 1]) / 2.0;
                if (std::abs(d1) >= kEps && std::abs(d2) >= kEps && std::abs(hs) >= kEps) {
                    sum += ((ys[j + 1] - ys[j]) / d2 - (ys[j] - ys[j - 1]) / d1) / hs;
                    ++used;
                }
            }
            if (used) curv = sum / static_cast<double>(used);
        }
        o[8] = curv;
        size_t ups = 0, downs = 0, turns = 0;
        int last = 0;
        for (size_t j = 1; j < n; ++j) {
            const double step = ys[j] - ys[j - 1];
            // Steps within kEps are skipped, so they neither count nor break a run.
            const int dir = step > kEps ? 1 : step < -kEps ? -1 : 0;
            if (dir == 0) continue;
            (dir > 0 ? ups : downs)++;
            if (last != 0 && dir != last) ++turns;
            last = dir;
        }
        // Monotonicity is the majority direction's share of steps. For example, 3 ups and 1 down
        // give 0.75. Turns count sign changes between non-flat steps.
        o[9] = ups + downs == 0 ? 0.0 : static_cast<double>(std::max(ups, downs)) / static_cast<double>(ups + downs);
        o[10] = static_cast<double>(turns);
        // kEps keeps the ratio finite when the slope is zero.
        o[11] = std::abs(curv) / (std::abs(slope) + kEps);
        size_t below = 0;
        // An out-of-range target_idx falls back to agent 0. The rank is the share of agents whose
        // flow is at or below the target's, the target included.
        const double ft = flows[target_idx < n ? target_idx : 0];
        for (double x : flows)
            if (ft >= x) ++below;
        o[12] = static_cast<double>(below) / dn;
    }
    return out;
}

}  // namespace qv::agent_trading_features
