/*
 * Finds events in which one order-book level's volume stands out, either against the other nine
 * levels of its side or against that level's recent mean, and describes each event with twenty-one
 * features. prepare_day checks the caller's columns and builds a Day holding snapshots, trades,
 * their time vectors and a flag telling whether both time vectors ascend. The detector turns the
 * book into criterion tables and scans them once per (mode, side) pair. compute_ala_features then
 * reads each event's trades and snapshots through Windows. The entry points return either one row
 * per event or one row of per-combination means, and the tris path returns one matrix per
 * combination.
 */
#include "allo_microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "common/saturating.hpp"

namespace qv::allo_microstructure {

namespace {

// Integer time differences taken exactly (times near the int64 limits must not overflow) and then rounded once.
double idiff(int64_t a, int64_t b) {
    // Widening to 128 bits keeps the difference exact; INT64_MAX minus INT64_MIN is 2^64 - 1,
    // which does not fit in int64 but does fit here before the single rounding to double.
    return static_cast<double>(static_cast<__int128>(a) - static_cast<__int128>(b));
}

// Positions in a list of times; a plain binary search that always ends inside [0, n] whatever the order.
size_t lower(std::span<const int64_t> a, int64_t x) {
    // For ascending a, lower gives the count of elements below x and upper the count at most x;
    // with times {1, 3, 3, 5} and x = 3 they give 1 and 3.
    size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (a[mid] < x) lo = mid + 1; else hi = mid;
    }
    return lo;
}
size_t upper(std::span<const int64_t> a, int64_t x) {
    size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (a[mid] <= x) lo = mid + 1; else hi = mid;
    }
    return lo;
}

// Appends the positions lo through hi - 1, and nothing when lo >= hi.
void push_range(std::vector<size_t>& out, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) out.push_back(k);
}

// The rows of an event's windows. With ascending times a window is a range found by bisection; otherwise the
// first two generations select by scanning (the third bisects anyway), and both give the same rows when sorted.
class Windows {
public:
    // bisect must be true only when the time vectors ascend; otherwise every query falls back to a
    // full scan.
    Windows(const Day& day, bool bisect) : day_(day), bisect_(bisect) {}

    // Snapshots (or trades) with a <= time <= b, in sequence order.
    void snaps_in(int64_t a, int64_t b, std::vector<size_t>& out) const { in(day_.snap_times, a, b, out); }
    void trades_in(int64_t a, int64_t b, std::vector<size_t>& out) const { in(day_.trade_times, a, b, out); }

    // Trades with t0 - 300 s <= time < t0, or t1 < time <= t1 + 300 s.
    void surrounding(int64_t t0, int64_t t1, std::vector<size_t>& out) const {
        out.clear();
        const auto& t = day_.trade_times;
        // sat_add keeps the 300-second bounds from wrapping when t0 or t1 lies near the int64
        // limits.
        const int64_t a = sat_add(t0, -kSurroundNanos), b = sat_add(t1, kSurroundNanos);
        if (bisect_) {
            // The half-open window before the event is the range from lower(a) to lower(t0), and
            // the window after it is the range from upper(t1) to upper(b), so trades at exactly t0
            // or t1 fall in neither.
            push_range(out, lower(t, a), lower(t, t0));
            push_range(out, upper(t, t1), upper(t, b));
            return;
        }
        for (size_t k = 0; k < t.size(); ++k)
            if ((t[k] >= a && t[k] < t0) || (t[k] > t1 && t[k] <= b)) out.push_back(k);
    }

    // Snapshots strictly later than u, in sequence order.
    void snaps_after(int64_t u, std::vector<size_t>& out) const {
        out.clear();
        const auto& t = day_.snap_times;
        if (bisect_) {
            // upper(t, u) is the first snapshot whose time is greater than u, so the range runs to
            // the end of the day.
            push_range(out, upper(t, u), t.size());
            return;
        }
        for (size_t k = 0; k < t.size(); ++k)
            if (t[k] > u) out.push_back(k);
    }

private:
    void in(const std::vector<int64_t>& t, int64_t a, int64_t b, std::vector<size_t>& out) const {
        out.clear();
        if (bisect_) {
            // The closed interval [a, b] covers lower(a) up to upper(b); an interval with a > b
            // yields no rows.
            push_range(out, lower(t, a), upper(t, b));
            return;
        }
        for (size_t k = 0; k < t.size(); ++k)
            if (t[k] >= a && t[k] <= b) out.push_back(k);
    }

    const Day& day_;
    bool bisect_;
};

bool is_sorted_times(const std::vector<int64_t>& t) { return std::is_sorted(t.begin(), t.end()); }

}  // namespace

// The order fixes each feature's slot: compute_ala_features writes f[0] through f[20] in this
// order, so M19 sits at f[17] and M22 at f[20].
std::vector<std::string> get_feature_names() {
    return {"M1_relative_prominence",
            "M3_flicker_frequency",
            "M7_queue_loitering_duration",
            "M8_frontrun_passive",
            "M9_frontrun_active",
            "M10_ally_retreat_rate",
            "M11a_attack_skewness_opponent",
            "M12a_peak_latency_ratio_opponent",
            "M13a_courage_acceleration_opponent",
            "M14a_rhythm_entropy_opponent",
            "M11b_attack_skewness_ally",
            "M12b_peak_latency_ratio_ally",
            "M13b_courage_acceleration_ally",
            "M14b_rhythm_entropy_ally",
            "M15_fox_tiger_index",
            "M16_shadow_projection_ratio",
            "M17_gravitational_redshift",
            "M19_shielding_thickness_ratio",
            "M20_oxygen_saturation",
            "M21_suffocation_integral",
            "M22_local_survivor_bias"};
}

// ---------------------------------------------------------------- inputs

std::vector<ALATrade> parse_trades(std::span<const int64_t> time, std::span<const double> price,
                                   std::span<const double> volume, std::span<const double> turnover,
                                   std::span<const int32_t> flag) {
    // Every span must hold at least time.size() elements; prepare_day checks the lengths before
    // calling.
    std::vector<ALATrade> out(time.size());
    for (size_t i = 0; i < time.size(); ++i) out[i] = {time[i], price[i], volume[i], turnover[i], flag[i]};
    return out;
}

std::vector<ALASnapshot> parse_snapshots(std::span<const int64_t> time,
                                         const std::array<std::span<const double>, 10>& bid_prc,
                                         const std::array<std::span<const double>, 10>& bid_vol,
                                         const std::array<std::span<const double>, 10>& ask_prc,
                                         const std::array<std::span<const double>, 10>& ask_vol) {
    // Each of the forty level columns is indexed by row i, so each must be as long as time.
    std::vector<ALASnapshot> out(time.size());
    for (size_t i = 0; i < time.size(); ++i) {
        auto& s = out[i];
        for (size_t l = 0; l < 10; ++l) {
            s.bid[l] = {bid_prc[l][i], bid_vol[l][i]};
            s.ask[l] = {ask_prc[l][i], ask_vol[l][i]};
        }
        s.time = time[i];
    }
    return out;
}

Result<Day> prepare_day(const AlaColumns& c) {
    // Every column is read as one block: check all of them, in parameter order, before anything else.
    const bool trade_contig = c.trade_time.contiguous() && c.trade_price.contiguous() &&
                              c.trade_volume.contiguous() && c.trade_turnover.contiguous() &&
                              c.trade_flag.contiguous() && c.snap_time.contiguous();
    bool book_contig = true;
    for (const auto* group : {&c.bid_prc, &c.bid_vol, &c.ask_prc, &c.ask_vol})
        for (const auto& v : *group) book_contig = book_contig && v.contiguous();
    // A contiguity failure is reported as a type error and takes priority over any length
    // mismatch, which is a value error.
    if (!trade_contig || !book_contig) return type_error(kNotContiguousMessage);

    const size_t nt = c.trade_time.size;
    // The five trade columns must share one length, and the forty book columns must all match
    // snap_time's length.
    if (c.trade_price.size != nt || c.trade_volume.size != nt || c.trade_turnover.size != nt ||
        c.trade_flag.size != nt)
        return value_error(kTradeLengthMessage);
    const size_t ns = c.snap_time.size;
    for (const auto* group : {&c.bid_prc, &c.bid_vol, &c.ask_prc, &c.ask_vol})
        for (const auto& v : *group)
            if (v.size != ns) return value_error(kSnapLengthMessage);

    // The lambda turns each group of ten column views into plain spans for parse_snapshots.
    auto spans = [](const std::array<View1<double>, 10>& g) {
        std::array<std::span<const double>, 10> out;
        for (size_t l = 0; l < 10; ++l) out[l] = {g[l].data, g[l].size};
        return out;
    };
    Day day;
    day.snaps = parse_snapshots({c.snap_time.data, ns}, spans(c.bid_prc), spans(c.bid_vol), spans(c.ask_prc),
                                spans(c.ask_vol));
    day.trades = parse_trades({c.trade_time.data, nt}, {c.trade_price.data, nt}, {c.trade_volume.data, nt},
                              {c.trade_turnover.data, nt}, {c.trade_flag.data, nt});
    day.snap_times.reserve(ns);
    for (const auto& s : day.snaps) day.snap_times.push_back(s.time);
    day.trade_times.reserve(nt);
    for (const auto& t : day.trades) day.trade_times.push_back(t.time);
    // The flag holds only when snapshot times and trade times are both non-decreasing; Windows may
    // bisect only in that case.
    day.ascending = is_sorted_times(day.snap_times) && is_sorted_times(day.trade_times);
    return day;
}

// ---------------------------------------------------------------- options

Mode mode_of(std::string_view text) {
    if (text == "horizontal") return Mode::Horizontal;
    if (text == "vertical") return Mode::Vertical;
    return Mode::Both;
}

Sides sides_of(std::string_view text) {
    if (text == "bid") return Sides::Bid;
    if (text == "ask") return Sides::Ask;
    if (text == "both") return Sides::Both;
    return Sides::None;
}

// ---------------------------------------------------------------- first-generation detection

namespace {

// The four criterion tables (bid/ask x horizontal/vertical), n x 10 each; rows below window_size are unused.
struct CriterionTables {
    std::vector<uint8_t> h[2], v[2];  // [0] bid, [1] ask
};

// Mean volume of one level over the window_size snapshots before t, the sum taken afresh from zero for each t.
// When every volume of the column is a whole number and the column's absolute total stays within 2^53, each
// partial sum is exact, so a difference of running sums gives the very same value without the O(n x window) pass.
std::vector<double> level_baselines(std::span<const ALASnapshot> snaps, bool bid, size_t l, uint64_t w) {
    // base[t] is the mean volume of rows t - w through t - 1, and rows below w stay 0; with w = 2
    // and volumes 10, 20, 30, base[2] is 15.
    const size_t n = snaps.size();
    std::vector<double> base(n, 0.0);
    auto vol = [&](size_t j) { return snaps[j].side(bid)[l].volume; };
    bool exact = true;
    double abs_total = 0.0;
    // The check stops at the first non-finite or fractional volume, or as soon as the running
    // absolute total passes 2^53.
    for (size_t j = 0; j < n && exact; ++j) {
        const double x = vol(j);
        exact = std::isfinite(x) && x == std::trunc(x);
        abs_total += std::fabs(x);
        exact = exact && abs_total <= 9007199254740992.0;
    }
    const double wd = static_cast<double>(w);
    if (exact) {
        std::vector<double> prefix(n + 1, 0.0);
        for (size_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + vol(j);
        // The prefix difference is the window sum without rescanning, and it is exact under the
        // integer condition checked above.
        for (size_t t = w; t < n; ++t) base[t] = (prefix[t] - prefix[t - w]) / wd;
        return base;
    }
    // The fallback sums each window from zero, at a cost of w additions per row.
    for (size_t t = w; t < n; ++t) {
        double sum = 0.0;
        for (size_t j = t - w; j < t; ++j) sum += vol(j);
        base[t] = sum / wd;
    }
    return base;
}

// A level meets the horizontal criterion when its volume exceeds k1 times the summed volume of the
// other nine levels on its side; for example 50 against 40 meets it with k1 = 1. It meets the
// vertical criterion when its volume exceeds k2 times its baseline. Both criteria require their
// reference to exceed kEps.
CriterionTables level_criteria(std::span<const ALASnapshot> snaps, uint64_t w, double k1, double k2) {
    const size_t n = snaps.size();
    CriterionTables c;
    for (int s = 0; s < 2; ++s) {
        const bool bid = s == 0;
        c.h[s].assign(n * 10, 0);
        c.v[s].assign(n * 10, 0);
        for (size_t l = 0; l < 10; ++l) {
            const auto base = level_baselines(snaps, bid, l, w);
            for (size_t t = w; t < n; ++t) {
                const auto& lv = snaps[t].side(bid);
                const double v = lv[l].volume;
                double others = 0.0;
                for (size_t j = 0; j < 10; ++j)
                    if (j != l) others += lv[j].volume;
                c.h[s][t * 10 + l] = others > kEps && v > k1 * others;
                c.v[s][t * 10 + l] = base[t] > kEps && v > k2 * base[t];
            }
        }
    }
    return c;
}

// Whether a price has left a side's ten levels: every price differs by more than 1e-9 (NaN never differs).
bool price_left(const std::array<Level, 10>& lv, double price) {
    for (const auto& x : lv)
        if (!(std::fabs(x.price - price) > kEps)) return false;
    return true;
}

// One (mode, side filter) scan over the criterion tables, following each event by its level number.
void scan_levels(std::span<const ALASnapshot> snaps, const CriterionTables& c, uint64_t w, Mode mode, Sides sides,
                 double decay, uint64_t mi, uint64_t si, std::vector<LabeledEvent>& out) {
    // Each side and level keeps one open slot holding the opening snapshot, the opening volume,
    // the running peak and the price being followed.
    struct Open {
        bool open = false;
        uint64_t start = 0;
        double open_vol = 0, peak = 0, price = 0;
    };
    Open st[2][10];
    const size_t n = snaps.size();
    auto record = [&](int s, size_t l, size_t end) {
        const Open& o = st[s][l];
        // An event records start and end snapshot indices and times, the level, the followed
        // price, the peak volume and whether it is on the bid side.
        out.push_back({mi, si, {o.start, end, snaps[o.start].time, snaps[end].time, l, o.price, o.peak, s == 0}});
    };
    for (size_t t = w; t < n; ++t) {
        for (size_t l = 0; l < 10; ++l) {
            for (int s = 0; s < 2; ++s) {
                if (s == 0 ? !scans_bid(sides) : !scans_ask(sides)) continue;
                const auto& lv = snaps[t].side(s == 0);
                const double v = lv[l].volume;
                Open& o = st[s][l];
                const bool trig = opens(mode, c.h[s][t * 10 + l] != 0, c.v[s][t * 10 + l] != 0);
                // A trigger opens only a closed slot, and the opening snapshot is not tested for
                // closing; triggers are ignored while the slot is open.
                if (trig && !o.open) {
                    o = {true, t, v, v, lv[l].price};
                } else if (o.open) {
                    if (v > o.peak) o.peak = v;
                    // The peak is updated before the close test, so the closing snapshot's volume
                    // can raise it. The slot closes when its price is gone from all ten levels or
                    // when the volume drops below decay times the opening volume. It can reopen at
                    // the following snapshot.
                    if (price_left(lv, o.price) || v < decay * o.open_vol) {
                        record(s, l, t);
                        o.open = false;
                    }
                }
            }
        }
    }
    // Slots still open after the last snapshot close there, so these events come after every event
    // closed during the scan.
    for (size_t l = 0; l < 10; ++l)
        for (int s = 0; s < 2; ++s)
            if (st[s][l].open) record(s, l, n - 1);
}

}  // namespace

std::vector<LabeledEvent> detect_labeled_ala_events(std::span<const ALASnapshot> snaps,
                                                    const std::vector<std::string>& modes,
                                                    const std::vector<std::string>& sides, uint64_t w,
                                                    double k1, double k2, double decay) {
    std::vector<LabeledEvent> out;
    // Without more than w snapshots no row ever reaches the scan.
    if (snaps.size() <= w) return out;  // fewer than window_size + 1 (and no overflow at 2^64 - 1)
    const auto c = level_criteria(snaps, w, k1, k2);
    // Each event carries its mode and side indices, so callers can map it back to its combination.
    for (size_t mi = 0; mi < modes.size(); ++mi)
        for (size_t si = 0; si < sides.size(); ++si)
            scan_levels(snaps, c, w, mode_of(modes[mi]), sides_of(sides[si]), decay, mi, si, out);
    return out;
}

std::vector<ALAEvent> detect_ala_events(std::span<const ALASnapshot> snaps, std::string_view mode,
                                        std::string_view side, uint64_t w, double k1, double k2, double decay) {
    std::vector<ALAEvent> out;
    for (auto& e : detect_labeled_ala_events(snaps, {std::string(mode)}, {std::string(side)}, w, k1, k2, decay))
        out.push_back(e.event);
    return out;
}

// ---------------------------------------------------------------- temporal morphology

std::array<double, 4> compute_temporal_morphology(std::span<const ALATrade> trades,
                                                  std::span<const size_t> idx, int64_t t0, int64_t t1) {
    // The four results are attack skewness, peak latency ratio, volume trend and gap entropy. All
    // four are zero when there are no trades or when the event has no positive length.
    std::array<double, 4> r{0, 0, 0, 0};
    const size_t n = idx.size();
    if (n == 0 || t1 <= t0) return r;
    const double span = idiff(t1, t0);
    const double nd = static_cast<double>(n);

    // Skewness of the trade time offsets from t0, taken as m3 / m2^1.5, and 0 when the variance is
    // below kEps.
    if (n >= 3) {  // attack skewness of the times within the event
        double mu = 0;
        for (size_t i : idx) mu += idiff(trades[i].time, t0);
        mu /= nd;
        double m2 = 0, m3 = 0;
        for (size_t i : idx) {
            const double d = idiff(trades[i].time, t0) - mu;
            m2 += d * d;
            m3 += d * d * d;
        }
        m2 /= nd;
        m3 /= nd;
        r[0] = m2 < kEps ? 0.0 : m3 / std::pow(m2, 1.5);
    }

    // Starting from 0 means trades with non-positive volume are never chosen; when none is chosen
    // the latency ratio is 0.
    double best = 0;  // peak latency: the first of equal largest trades wins
    int64_t best_time = t0;
    for (size_t i : idx)
        if (trades[i].volume > best) {
            best = trades[i].volume;
            best_time = trades[i].time;
        }
    r[1] = idiff(best_time, t0) / span;

    // r[2] is the Pearson correlation between a trade's position k in idx and its volume, and it
    // is 0 when either side is constant.
    if (n >= 2) {
        double xm = 0, ym = 0;
        for (size_t k = 0; k < n; ++k) {
            xm += static_cast<double>(k);
            ym += trades[idx[k]].volume;
        }
        xm /= nd;
        ym /= nd;
        double sxy = 0, sxx = 0, syy = 0;
        for (size_t k = 0; k < n; ++k) {
            const double dx = static_cast<double>(k) - xm, dy = trades[idx[k]].volume - ym;
            sxy += dx * dy;
            sxx += dx * dx;
            syy += dy * dy;
        }
        r[2] = (sxx < kEps || syy < kEps) ? 0.0 : sxy / (std::sqrt(sxx) * std::sqrt(syy));

        // Gaps between consecutive trades fall into ten equal bins over [lo, hi], and a gap equal
        // to hi is clamped into bin 9. With gaps {1, 2, 3} the width is 0.2, so the bins are 0, 5
        // and 9, and the entropy is ln 3, about 1.10.
        std::vector<double> gaps(n - 1);
        for (size_t k = 0; k + 1 < n; ++k) gaps[k] = idiff(trades[idx[k + 1]].time, trades[idx[k]].time);
        const double lo = *std::min_element(gaps.begin(), gaps.end());
        const double hi = *std::max_element(gaps.begin(), gaps.end());
        if (!(std::fabs(hi - lo) < kEps)) {
            const double width = (hi - lo) / 10.0;
            size_t count[10] = {};
            for (double g : gaps) {
                const double b = std::floor((g - lo) / width);
                count[b < 0 ? 0 : b > 9 ? 9 : static_cast<size_t>(b)]++;
            }
            double h = 0;
            const double total = static_cast<double>(n - 1);
            for (size_t c : count)
                if (c > 0) {
                    const double p = static_cast<double>(c) / total;
                    h -= p * std::log(p);
                }
            r[3] = h;
        }
    }
    return r;
}

// ---------------------------------------------------------------- event features

ALAFeatures compute_ala_features(const ALAEvent& ev, const Day& day, const FeatureRules& rules) {
    ALAFeatures f{};
    const auto& snaps = day.snaps;
    const auto& trades = day.trades;
    // Bisection is used when the rules force it or when the day's times ascend.
    const Windows win(day, rules.always_bisect || day.ascending);
    const int64_t t0 = ev.start_time, t1 = ev.end_time;
    const double P = ev.price, V = ev.peak_volume;
    // The level is clamped to 9 so it always indexes inside a side's ten levels.
    const size_t L = static_cast<size_t>(std::min<uint64_t>(ev.level, 9));
    const bool bid = ev.is_bid;
    const int own_flag = bid ? kFlagBuy : kFlagSell, opp_flag = bid ? kFlagSell : kFlagBuy;
    const double D = idiff(t1, t0) / kNanosPerSecond;

    std::vector<size_t> S, T, tmp;
    win.snaps_in(t0, t1, S);
    // Without a snapshot inside [t0, t1] every feature stays 0.
    if (S.empty()) return f;
    const double m = static_cast<double>(S.size());
    win.trades_in(t0, t1, T);

    auto own = [&](size_t k) -> const std::array<Level, 10>& { return snaps[k].side(bid); };
    auto opp = [&](size_t k) -> const std::array<Level, 10>& { return snaps[k].side(!bid); };
    // Volume queued in front of the event in snapshot k.
    auto front = [&](size_t k) {
        double sum = 0;
        const auto& lv = own(k);
        if (!rules.price_anchored) {
            for (size_t l = 0; l < L; ++l) sum += lv[l].volume;
            return sum;
        }
        for (const auto& x : lv)
            if (bid ? x.price > P + kEps : x.price < P - kEps) sum += x.volume;
        return sum;
    };

    // M1: peak volume against the opposite side's depth of five levels.
    double A = 0;
    for (size_t k : S) {
        double d = 0;
        for (size_t l = 0; l < 5; ++l) d += opp(k)[l].volume;
        A += d / 5;
    }
    A /= m;
    f[0] = A > kEps ? V / A : 0.0;

    // M3: flicker of the volume the event stands on (its level, or the level holding its price).
    std::vector<double> x;
    x.reserve(S.size());
    for (size_t k : S) {
        // Under price anchoring a snapshot contributes only when some own level's price is within
        // kEps of P, so x can be shorter than S.
        if (!rules.price_anchored) {
            x.push_back(own(k)[L].volume);
            continue;
        }
        for (const auto& lv : own(k))
            if (std::fabs(lv.price - P) < kEps) {
                x.push_back(lv.volume);
                break;
            }
    }
    {
        const size_t q = x.size();
        double mu = 0;
        for (double v : x) mu += v;
        if (q > 0) mu /= static_cast<double>(q);
        double sigma = 0;
        // Sigma is the sample standard deviation, using q - 1.
        if (q >= 2) {
            double ss = 0;
            for (double v : x) ss += (v - mu) * (v - mu);
            sigma = std::sqrt(ss / static_cast<double>(q - 1));
        }
        size_t count = 0;
        for (size_t k = 1; k < q; ++k)
            if (std::fabs(x[k] - x[k - 1]) > 0.1 * mu) ++count;
        const double rate = D > kEps ? static_cast<double>(count) / D : 0.0;
        // The jump rate per second is halved when the volume is not steady, meaning sigma is at
        // least 0.2 times mu; 6 jumps over 3 s gives 2, or 1 when unsteady.
        f[1] = sigma < 0.2 * mu ? rate : rate * 0.5;
    }

    // M7: time until the own best price reaches the event's price.
    f[2] = D;
    for (size_t k : S)
        if (std::fabs(own(k)[0].price - P) < kEps) {
            f[2] = idiff(snaps[k].time, t0) / kNanosPerSecond;
            break;
        }

    // M8 and M19: mean volume in front, per unit of peak volume.
    double front_sum = 0;
    for (size_t k : S) front_sum += front(k);
    f[3] = V > kEps ? (front_sum / m) / V : 0.0;
    // M19 takes the same value as M8.
    f[17] = f[3];

    // M9, and the ally / opponent trades of the event.
    std::vector<size_t> ally, opponent;
    double ally_volume = 0;
    // Trades with a flag that is neither own nor opposite join neither list.
    for (size_t i : T) {
        if (trades[i].flag == own_flag) {
            ally.push_back(i);
            ally_volume += trades[i].volume;
        } else if (trades[i].flag == opp_flag) {
            opponent.push_back(i);
        }
    }
    f[4] = ally_volume;

    // M10: how much of the own side's ten-level depth left between the start and end snapshots.
    {
        // The retreat compares the event's own start and end snapshots rather than S. It is
        // clamped at zero and NaN becomes 0; Ds = 100 and De = 70 give 0.3.
        double Ds = 0, De = 0;
        for (const auto& lv : own(ev.start_index)) Ds += lv.volume;
        for (const auto& lv : own(ev.end_index)) De += lv.volume;
        if (Ds > kEps) {
            double d = Ds - De;
            d = std::isnan(d) ? 0.0 : std::max(d, 0.0);
            f[5] = d / Ds;
        }
    }

    const auto mo = compute_temporal_morphology(trades, opponent, t0, t1);
    const auto ma = compute_temporal_morphology(trades, ally, t0, t1);
    // Opponent morphology fills f[6] to f[9] and ally morphology fills f[10] to f[13], matching
    // the name order.
    std::copy(mo.begin(), mo.end(), f.begin() + 6);
    std::copy(ma.begin(), ma.end(), f.begin() + 10);

    // M15 and M16.
    if (!rules.price_anchored && L == 0) {
        // Without anchoring, level 0 has nothing in front of it, so both ratios take the neutral
        // value 1.
        f[14] = 1.0;
        f[15] = 1.0;
    } else {
        // Without anchoring the queue in front is averaged per level, so the event and baseline
        // ratios compare like with like.
        const double per_level = rules.price_anchored ? 1.0 : static_cast<double>(L);
        auto fk = [&](size_t k) { return rules.price_anchored ? front(k) : front(k) / per_level; };
        double num = 0;
        for (size_t k : S) num += fk(k);
        num /= m;
        const size_t s = ev.start_index;
        // The baseline covers up to 100 snapshots before the start; an event starting at snapshot
        // 0 compares with itself, giving 1 when num exceeds kEps.
        double den = num;
        if (s > 0) {
            const size_t lo = s >= 100 ? s - 100 : 0;
            double sum = 0;
            for (size_t j = lo; j < s; ++j) sum += fk(j);
            den = sum / static_cast<double>(s - lo);
        }
        f[14] = den > kEps ? num / den : 1.0;

        auto through = [&](size_t i) { return bid ? trades[i].price > P : trades[i].price < P; };
        size_t c = 0;
        for (size_t i : T) c += through(i);
        // trades_in is closed at t0, so a trade exactly at t0 can count both in c and in c0.
        win.trades_in(sat_add(t0, -kSurroundNanos), t0, tmp);
        size_t c0 = 0;
        for (size_t i : tmp) c0 += through(i);
        const double r = D > kEps ? static_cast<double>(c) / D : 0.0;
        const double r0 = static_cast<double>(c0) / 300.0;
        // Both counts become per-second rates; six through-trades in 2 s against 150 in the prior
        // 300 s give 3 / 0.5 = 6.
        f[15] = r0 > kEps ? r / r0 : 1.0;
    }

    // M17: speed at which the other side of the book approaches the event's price.
    {
        // dist is how far the opposite best price stands from P; a shrinking distance gives a
        // positive approach speed.
        auto dist = [&](size_t k) { return bid ? opp(k)[0].price - P : P - opp(k)[0].price; };
        double sum = 0;
        size_t pairs = 0;
        for (size_t j = 0; j + 1 < S.size(); ++j) {
            const double dt = idiff(snaps[S[j + 1]].time, snaps[S[j]].time) / kNanosPerSecond;
            if (dt > kEps) {
                sum += (dist(S[j]) - dist(S[j + 1])) / dt;
                ++pairs;
            }
        }
        // The divisor is either the count of snapshot pairs with a positive time step or all
        // S.size() - 1 pairs, depending on the rule.
        if (rules.m17_contributing_pairs)
            f[16] = pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
        else
            f[16] = S.size() > 1 ? sum / static_cast<double>(S.size() - 1) : 0.0;
    }

    // M20 and M21: where the mid stands after each ally trade, weighted by time.
    {
        double total = 0, acc = 0, suffocation = 0;
        for (size_t i : ally) {
            const double p = trades[i].price;
            win.snaps_after(trades[i].time, tmp);
            for (size_t j = 0; j < tmp.size(); ++j) {
                const auto& sn = snaps[tmp[j]];
                const bool last = j + 1 == tmp.size();
                // Each snapshot after an ally trade is weighted by the time until the next one,
                // and the last by kNanosPerSecond.
                const double w = last ? kNanosPerSecond : idiff(snaps[tmp[j + 1]].time, sn.time);
                const double mid = (sn.bid[0].price + sn.ask[0].price) * 0.5;
                total += w;
                if (bid ? mid > p : mid < p) acc += w;
                // Suffocation integrates the adverse relative gap (P - mid) / p over seconds; the
                // last snapshot adds nothing, and a negative or NaN gap counts as 0.
                const double ws = last ? 0.0 : w / kNanosPerSecond;
                double g = bid ? p - mid : mid - p;
                if (!(g >= 0)) g = 0;
                suffocation += ws * (g / p);
            }
        }
        // With no snapshot after any ally trade the share is 0.5.
        f[18] = total > kEps ? acc / total : 0.5;
        f[19] = suffocation;
    }

    // M22: VWAP inside the event against the trades around it.
    {
        double vin = 0, tin = 0;
        for (size_t i : T) {
            vin += trades[i].volume;
            tin += trades[i].turnover;
        }
        const double vwap_in = vin > kEps ? tin / vin : 0.0;
        win.surrounding(t0, t1, tmp);
        double vout = 0, tout = 0;
        for (size_t i : tmp) {
            vout += trades[i].volume;
            tout += trades[i].turnover;
        }
        // With the rule set, missing outside volume makes M22 0. Without it, M22 stays 0 only when
        // there are no surrounding trades, and outside volume at or below kEps subtracts 0.
        if (rules.m22_out_defaults_to_in) {
            f[20] = vwap_in - (vout > kEps ? tout / vout : vwap_in);
        } else if (!tmp.empty()) {
            f[20] = vwap_in - (vout > kEps ? tout / vout : 0.0);
        }
    }
    return f;
}

// ---------------------------------------------------------------- entry bodies

namespace {

inline constexpr const char* kModeMessage =
    "detection_mode 必须是 \"horizontal\"、\"vertical\"、\"both\" 或 \"tris\" 之一, 收到: ";
inline constexpr const char* kSideMessage =
    "side_filter 必须是 \"bid\"、\"ask\"、\"both\" 或 \"tris\" 之一, 收到: ";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Each feature name gets the prefix mode_side_.
std::vector<std::string> combination_names(const std::string& mode, const std::string& side) {
    std::vector<std::string> out;
    for (const auto& name : get_feature_names()) out.push_back(mode + "_" + side + "_" + name);
    return out;
}

std::vector<FeatureMatrix> tris_expanded_matrices(const std::vector<LabeledEvent>& events, const Day& day,
                                                  const FeatureRules& rules) {
    // Matrix mi * |sides| + si holds one combination, and each event appends its row to that
    // matrix; non-finite values become 0.
    std::vector<FeatureMatrix> out(kAllModes.size() * kAllSides.size());
    for (size_t mi = 0; mi < kAllModes.size(); ++mi)
        for (size_t si = 0; si < kAllSides.size(); ++si)
            out[mi * kAllSides.size() + si].names = combination_names(kAllModes[mi], kAllSides[si]);
    for (const auto& le : events) {
        auto& m = out[le.mode_index * kAllSides.size() + le.side_index];
        for (double v : compute_ala_features(le.event, day, rules)) m.values.push_back(finite_or_zero(v));
        ++m.rows;
    }
    return out;
}

}  // namespace

Result<std::vector<FeatureMatrix>> tris_expanded(const AlaColumns& cols, LabeledDetector detect,
                                                 const FeatureRules& rules, double k1, double k2, uint64_t w,
                                                 double decay) {
    // Column errors from prepare_day return before the detector runs.
    QV_ASSIGN_OR_RETURN(Day day, prepare_day(cols));
    // The detector is a parameter, so the same expansion runs with whatever detector the caller
    // supplies.
    const auto events = detect(day.snaps, kAllModes, kAllSides, w, k1, k2, decay);
    return tris_expanded_matrices(events, day, rules);
}

Result<FeatureMatrix> compute_allo_microstructure_features(const AlaColumns& cols, std::string_view detection_mode,
                                                           std::string_view side_filter, double k1, double k2,
                                                           uint64_t w, double decay) {
    // The day is prepared first, so column errors are reported ahead of option errors.
    QV_ASSIGN_OR_RETURN(Day day, prepare_day(cols));
    // An option text outside its list used to find nothing (or act as "both") without a word; a typo such as
    // "BID" must not pass for a quiet day.
    if (detection_mode != "tris" && detection_mode != "horizontal" && detection_mode != "vertical" &&
        detection_mode != "both")
        return value_error(kModeMessage + std::string(detection_mode));
    if (side_filter != "tris" && side_filter != "bid" && side_filter != "ask" && side_filter != "both")
        return value_error(kSideMessage + std::string(side_filter));

    FeatureMatrix out;
    // With no tris option there is one row per event, in detection order.
    if (detection_mode != "tris" && side_filter != "tris") {
        out.names = get_feature_names();
        for (const auto& ev : detect_ala_events(day.snaps, detection_mode, side_filter, w, k1, k2, decay)) {
            for (double v : compute_ala_features(ev, day, kFirstGeneration)) out.values.push_back(finite_or_zero(v));
            ++out.rows;
        }
        return out;
    }

    // tris stands for every mode or every side; the two options expand independently.
    const auto modes = detection_mode == "tris" ? kAllModes : std::vector<std::string>{std::string(detection_mode)};
    const auto sides = side_filter == "tris" ? kAllSides : std::vector<std::string>{std::string(side_filter)};
    const size_t C = modes.size() * sides.size();
    // Means over the raw rows: a non-finite value makes its combination's mean 0 as a whole.
    std::vector<std::array<double, kFeatureCount>> sums(C, ALAFeatures{});
    std::vector<size_t> counts(C, 0);
    for (const auto& le : detect_labeled_ala_events(day.snaps, modes, sides, w, k1, k2, decay)) {
        const size_t c = le.mode_index * sides.size() + le.side_index;
        const auto feats = compute_ala_features(le.event, day, kFirstGeneration);
        for (size_t j = 0; j < kFeatureCount; ++j) sums[c][j] += feats[j];
        ++counts[c];
    }
    // The result is always a single row; a combination without events contributes zeros.
    out.rows = 1;
    for (size_t mi = 0; mi < modes.size(); ++mi)
        for (size_t si = 0; si < sides.size(); ++si) {
            const size_t c = mi * sides.size() + si;
            for (auto& name : combination_names(modes[mi], sides[si])) out.names.push_back(std::move(name));
            for (size_t j = 0; j < kFeatureCount; ++j)
                out.values.push_back(counts[c] ? finite_or_zero(sums[c][j] / static_cast<double>(counts[c])) : 0.0);
        }
    return out;
}

Result<std::vector<FeatureMatrix>> compute_allo_microstructure_features_tris_expanded(const AlaColumns& cols,
                                                                                      double k1, double k2,
                                                                                      uint64_t w, double decay) {
    // This entry runs the expansion with the built-in detector and first-generation rules.
    return tris_expanded(cols, detect_labeled_ala_events, kFirstGeneration, k1, k2, w, decay);
}

}  // namespace qv::allo_microstructure
