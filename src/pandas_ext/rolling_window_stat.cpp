#include "pandas_ext/rolling_window_stat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qv::pandas_ext {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRankTieTolerance = 1e-10;

// Orders NaN after every number so sorted buffers stay well ordered whatever the values hold.
// -0.0 sorts before 0.0 so that removing a value from a buffer removes exactly that value.
bool total_less(double a, double b) {
    if (a < b) return true;
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a == b && std::signbit(a) && !std::signbit(b);
}

struct RankEntry {
    double value;
    size_t row;
};

bool rank_less(const RankEntry& a, const RankEntry& b) {
    if (total_less(a.value, b.value)) return true;
    if (total_less(b.value, a.value)) return false;
    return a.row < b.row;
}

// Position of the last element <= v (0 when none is), on a buffer sorted by total_less.
template <class Get>
size_t last_not_above(size_t k, double v, Get&& get) {
    size_t lo = 0, hi = k;  // first position whose value is > v or NaN
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (get(mid) <= v) lo = mid + 1;
        else hi = mid;
    }
    return lo == 0 ? 0 : lo - 1;
}

double median_of_sorted(const double* buf, size_t k) {
    if (k % 2 == 1) return buf[k / 2];
    return (buf[k / 2 - 1] + buf[k / 2]) * 0.5;
}

double sample_std(double s1, double s2, size_t k) {
    if (k < 2) return kNaN;
    const double kd = double(k);
    const double var = (s2 - s1 * s1 / kd) / (kd - 1.0);
    return var > 0.0 ? std::sqrt(var) : kNaN;
}

double pearson_from_sums(double st, double stt, double sv, double svv, double stv, size_t k) {
    if (k < 2) return kNaN;
    const double kd = double(k);
    const double a = stt - st * st / kd;
    const double b = svv - sv * sv / kd;
    if (!(a > 0.0) || !(b > 0.0)) return kNaN;
    return (stv - st * sv / kd) / (std::sqrt(a) * std::sqrt(b));
}

// √k times the correlation of the window's values with their positions 1..k.
template <class Get>
double trend_oneton(size_t k, Get&& value_at) {
    if (k < 2) return kNaN;
    double sv = 0.0, svv = 0.0, spv = 0.0;
    for (size_t p = 0; p < k; ++p) {
        const double v = value_at(p);
        sv += v;
        svv += v * v;
        spv += double(p + 1) * v;
    }
    const double kd = double(k);
    const double m = sv / kd;
    const double dev = svv - kd * m * m;
    if (!(dev > 0.0)) return kNaN;
    return (spv - (kd + 1.0) / 2.0 * sv) / (std::sqrt((kd * kd - 1.0) / 12.0) * std::sqrt(dev));
}

double skew_from_moments(double m2, double m3, size_t k) {
    if (k < 3 || !(m2 > 0.0)) return kNaN;
    return m3 / std::pow(m2, 1.5);
}

// A double-ended queue of row numbers for the monotonic max/min window: every row enters at most
// once, so a flat buffer with two cursors serves without any allocation per row.
class RowDeque {
public:
    explicit RowDeque(size_t capacity) : rows_(capacity) {}
    bool empty() const { return head_ == tail_; }
    size_t front() const { return rows_[head_]; }
    size_t back() const { return rows_[tail_ - 1]; }
    void push_back(size_t r) { rows_[tail_++] = r; }
    void pop_back() { --tail_; }
    void pop_front() { ++head_; }
    void clear() { head_ = tail_; }

private:
    std::vector<size_t> rows_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

struct Inputs {
    std::span<const double> t;
    std::span<const double> v;
    double window;
    WindowStat stat;
    bool include_current;
};

// Start of the run of equal elements that holds each position. A window [s, e) is constant when
// the run of its last element starts at or before s: its spread is then exactly zero, whatever
// rounding the running sums have gathered.
std::vector<size_t> run_starts(std::span<const double> x, size_t n) {
    std::vector<size_t> r(n);
    for (size_t j = 0; j < n; ++j) r[j] = (j > 0 && x[j] == x[j - 1]) ? r[j - 1] : j;
    return r;
}

bool spread_based(WindowStat s) {
    return s == WindowStat::Std || s == WindowStat::Skew || s == WindowStat::TrendTime ||
           s == WindowStat::TrendOneton;
}

// Moments about a typical value: prices of 10 with spreads of 0.01 would otherwise lose most digits
// of Σv² − (Σv)²/k to cancellation. Mean and sum keep the plain sums.
double moment_origin(const Inputs& in) {
    if (in.stat != WindowStat::Std && in.stat != WindowStat::Skew &&
        in.stat != WindowStat::TrendTime) {
        return 0.0;
    }
    for (size_t i = 0; i < in.t.size(); ++i) {
        if (std::isfinite(in.v[i])) return in.v[i];
    }
    return 0.0;
}

Result<WindowStat> validate(std::span<const double> times, std::span<const double> values,
                            double window, std::string_view stat_type, bool backward) {
    const auto stat = parse_window_stat(stat_type, backward);
    if (!stat) return qv::value_error(kUnsupportedStat + std::string(stat_type));
    if (std::isnan(window)) return qv::value_error("window 不能为 NaN");
    for (size_t i = 0; i < times.size(); ++i) {
        if (std::isnan(times[i])) return qv::value_error("times 不能包含 NaN");
        if (i > 0 && times[i] < times[i - 1]) return qv::value_error("times 必须按非递减顺序排列");
    }
    if (*stat != WindowStat::Count && values.size() < times.size()) {
        return qv::value_error("values 的长度不能小于 times 的长度: " +
                               std::to_string(values.size()) + " < " +
                               std::to_string(times.size()));
    }
    return *stat;
}

// Running structures over the rows [begin, end) of the current forward window.
template <WindowStat S>
class ForwardState {
public:
    explicit ForwardState(const Inputs& in)
        : mono((S == WindowStat::Max || S == WindowStat::Min) ? in.t.size() : 0),
          in_(in),
          t0_(in.t.empty() ? 0.0 : in.t[0]),
          c_(moment_origin(in)) {}

    // Moves the structures to the rows [s, e); e never decreases between calls.
    void move_to(size_t s, size_t e) {
        if (begin_ == end_ || end_ <= s) {
            clear();
            begin_ = end_ = s;
        } else {
            while (begin_ < s) remove(begin_++);
        }
        while (end_ < e) add(end_++);
    }

    size_t k() const { return end_ - begin_; }
    double s1 = 0, s2 = 0, s3 = 0, st = 0, stt = 0, stv = 0;
    std::vector<double> sorted;
    std::vector<RankEntry> ranked;
    RowDeque mono;  // each row enters once: windows that restart begin after the last added row

private:
    bool uses_sums() const {
        switch (S) {
            case WindowStat::Mean: case WindowStat::Sum: case WindowStat::Std:
            case WindowStat::Skew: case WindowStat::TrendTime: return true;
            default: return false;
        }
    }

    void clear() {
        s1 = s2 = s3 = st = stt = stv = 0.0;
        sorted.clear();
        ranked.clear();
        mono.clear();
    }

    void add(size_t j) {
        switch (S) {
            case WindowStat::Median: {
                const double x = in_.v[j];
                sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), x, total_less), x);
                return;
            }
            case WindowStat::Rank: {
                const RankEntry e{in_.v[j], j};
                ranked.insert(std::upper_bound(ranked.begin(), ranked.end(), e, rank_less), e);
                return;
            }
            case WindowStat::Max:
                // A NaN never evicts a candidate and is never evicted by a later value.
                while (!mono.empty() && in_.v[mono.back()] <= in_.v[j]) mono.pop_back();
                mono.push_back(j);
                return;
            case WindowStat::Min:
                while (!mono.empty() && in_.v[mono.back()] >= in_.v[j]) mono.pop_back();
                mono.push_back(j);
                return;
            default: break;
        }
        if (!uses_sums()) return;
        const double x = in_.v[j] - c_;
        s1 += x;
        s2 += x * x;
        if (S == WindowStat::Skew) s3 += x * x * x;
        if (S == WindowStat::TrendTime) {
            // Epoch seconds squared would swamp the spread of a window; the correlation does not
            // depend on the origin.
            const double tt = in_.t[j] - t0_;
            st += tt;
            stt += tt * tt;
            stv += tt * x;
        }
    }

    void remove(size_t j) {
        switch (S) {
            case WindowStat::Median: {
                const double x = in_.v[j];
                auto it = std::lower_bound(sorted.begin(), sorted.end(), x, total_less);
                if (it != sorted.end()) sorted.erase(it);
                return;
            }
            case WindowStat::Rank: {
                const RankEntry e{in_.v[j], j};
                auto it = std::lower_bound(ranked.begin(), ranked.end(), e, rank_less);
                if (it != ranked.end() && it->row == j) ranked.erase(it);
                return;
            }
            case WindowStat::Max:
            case WindowStat::Min:
                while (!mono.empty() && mono.front() <= j) mono.pop_front();
                return;
            default: break;
        }
        if (!uses_sums()) return;
        const double x = in_.v[j] - c_;
        s1 -= x;
        s2 -= x * x;
        if (S == WindowStat::Skew) s3 -= x * x * x;
        if (S == WindowStat::TrendTime) {
            const double tt = in_.t[j] - t0_;
            st -= tt;
            stt -= tt * tt;
            stv -= tt * x;
        }
    }

    const Inputs& in_;
    double t0_;
    double c_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

bool forward_always_inclusive(WindowStat s) {
    // mean, sum and count derive their exclusive value from the inclusive window.
    return s == WindowStat::Mean || s == WindowStat::Sum || s == WindowStat::Count ||
           s == WindowStat::Rank || s == WindowStat::TrendOneton;
}

template <WindowStat S>
std::vector<double> forward(const Inputs& in) {
    const size_t n = in.t.size();
    std::vector<double> out(n, kNaN);
    const double w = in.window;
    const bool skew = S == WindowStat::Skew;
    auto inside = [&](size_t j, size_t i) {
        return skew ? in.t[j] <= in.t[i] + w : in.t[j] - in.t[i] <= w;
    };
    const size_t offset = (forward_always_inclusive(S) || in.include_current) ? 0 : 1;
    ForwardState<S> st(in);
    const bool spread = spread_based(S);
    const std::vector<size_t> v_runs = spread ? run_starts(in.v, n) : std::vector<size_t>();
    const std::vector<size_t> t_runs =
        S == WindowStat::TrendTime ? run_starts(in.t, n) : std::vector<size_t>();
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t s = std::min(i + offset, n);
        if (end < s) end = s;
        while (end < n && inside(end, i)) ++end;
        if (S != WindowStat::Count && S != WindowStat::Last &&
            S != WindowStat::TrendOneton) {
            st.move_to(s, end);
        }
        const size_t k = end - s;
        double& r = out[i];
        if (spread && k >= 1) {
            if (v_runs[end - 1] <= s) continue;
            if (!t_runs.empty() && t_runs[end - 1] <= s) continue;
        }
        switch (S) {
            case WindowStat::Mean:
            case WindowStat::Sum: {
                double sum = st.s1;
                size_t kk = k;
                if (!in.include_current && k >= 1) {
                    sum = (k == 1) ? 0.0 : st.s1 - in.v[i];
                    kk = k - 1;
                }
                if (S == WindowStat::Sum) r = (k == 0) ? 0.0 : sum;
                else if (kk >= 1) r = sum / double(kk);
                break;
            }
            case WindowStat::Count:
                r = double((!in.include_current && k >= 1) ? k - 1 : k);
                break;
            case WindowStat::Max:
            case WindowStat::Min:
                if (k >= 1) r = in.v[st.mono.front()];
                break;
            case WindowStat::Last:
                if (k >= 1) r = in.v[end - 1];
                break;
            case WindowStat::Std:
                r = sample_std(st.s1, st.s2, k);
                break;
            case WindowStat::Median:
                if (k >= 1) r = median_of_sorted(st.sorted.data(), k);
                break;
            case WindowStat::Skew:
                if (k >= 3) {
                    const double kd = double(k);
                    const double mean = st.s1 / kd;
                    const double m2 = st.s2 / kd - mean * mean;
                    const double m3 = st.s3 / kd - 3.0 * mean * st.s2 / kd + 2.0 * mean * mean * mean;
                    r = skew_from_moments(m2, m3, k);
                }
                break;
            case WindowStat::TrendTime:
                r = pearson_from_sums(st.st, st.stt, st.s1, st.s2, st.stv, k);
                break;
            case WindowStat::TrendOneton:
                r = trend_oneton(k, [&](size_t p) { return in.v[s + p]; });
                break;
            case WindowStat::Rank: {
                if (k < 2) break;
                const auto& buf = st.ranked;
                const double v = in.v[i];
                const size_t p = last_not_above(k, v, [&](size_t q) { return buf[q].value; });
                if (buf[p].value == v) {
                    size_t lo = p, hi = p;
                    while (lo > 0 && std::abs(buf[lo - 1].value - v) < kRankTieTolerance) --lo;
                    while (hi + 1 < k && std::abs(buf[hi + 1].value - v) < kRankTieTolerance) ++hi;
                    r = (double(lo + hi) / 2.0) / double(k - 1);
                } else if (buf[p].value < v) {
                    r = double(p + 1) / double(k - 1);
                } else {
                    r = 0.0;
                }
                break;
            }
            case WindowStat::First:
                break;
        }
    }
    return out;
}

template <WindowStat S>
std::vector<double> backward(const Inputs& in) {
    const size_t n = in.t.size();
    std::vector<double> out(n, kNaN);
    const double w = in.window;
    const double t0 = in.t[0];
    const double c = moment_origin(in);
    size_t start = 0;
    double s1 = 0.0, s2 = 0.0;  // rows [start, i) for mean, sum and std
    const bool sums = S == WindowStat::Mean || S == WindowStat::Sum ||
                      S == WindowStat::Std;
    std::vector<double> buf;
    std::vector<double> tbuf;
    // Rows [start, i): a monotonic deque of the non-NaN rows for max and min, a sorted buffer for
    // median and rank. Both give exactly what a fresh scan of the window gives.
    const bool extreme = S == WindowStat::Max || S == WindowStat::Min;
    const bool ordered = S == WindowStat::Median || S == WindowStat::Rank;
    RowDeque mono(extreme ? n : 0);
    std::vector<double> sorted;
    auto insert_sorted = [&](double x) {
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), x, total_less), x);
    };
    const bool spread = spread_based(S);
    const std::vector<size_t> v_runs = spread ? run_starts(in.v, n) : std::vector<size_t>();
    const std::vector<size_t> t_runs =
        S == WindowStat::TrendTime ? run_starts(in.t, n) : std::vector<size_t>();
    for (size_t i = 0; i < n; ++i) {
        const double lower = in.t[i] - w;
        while (start < i && in.t[start] < lower) {
            if (sums) {
                const double x = in.v[start] - c;
                s1 -= x;
                s2 -= x * x;
            }
            if (ordered) {
                auto it = std::lower_bound(sorted.begin(), sorted.end(), in.v[start], total_less);
                if (it != sorted.end()) sorted.erase(it);
            }
            ++start;
        }
        while (!mono.empty() && mono.front() < start) mono.pop_front();
        // The row's own value joins its window when asked for and when it passes the window test
        // (a negative window holds no row); "rank" always keeps it.
        const bool self = S == WindowStat::Rank || (in.include_current && lower <= in.t[i]);
        const size_t before = i - start;
        const size_t k = before + (self ? 1 : 0);
        double& r = out[i];
        // The window is the contiguous rows start .. last.
        const size_t last = self ? i : i - 1;
        const bool constant = spread && k >= 1 &&
                              (v_runs[last] <= start || (!t_runs.empty() && t_runs[last] <= start));
        if (constant) {
            r = kNaN;
        } else switch (S) {
            case WindowStat::Mean:
            case WindowStat::Sum:
            case WindowStat::Std: {
                double a = s1, b = s2;
                if (self) {
                    const double x = in.v[i] - c;
                    a = s1 + x;
                    b = s2 + x * x;
                }
                if (S == WindowStat::Std) r = sample_std(a, b, k);
                else if (k >= 1) r = S == WindowStat::Sum ? a : a / double(k);
                break;
            }
            case WindowStat::Count:
                r = double(k);
                break;
            case WindowStat::First:
                if (k >= 1) r = before > 0 ? in.v[start] : in.v[i];
                break;
            case WindowStat::Last:
                if (self) r = in.v[i];
                else if (before > 0) r = in.v[i - 1];
                break;
            case WindowStat::Max:
            case WindowStat::Min: {
                // NaN values are skipped; a window of NaN only keeps the starting infinity.
                if (k == 0) break;
                const bool mx = S == WindowStat::Max;
                double acc = mono.empty() ? (mx ? -HUGE_VAL : HUGE_VAL) : in.v[mono.front()];
                if (self && !std::isnan(in.v[i])) acc = mx ? std::max(acc, in.v[i]) : std::min(acc, in.v[i]);
                r = acc;
                break;
            }
            case WindowStat::Median:
                if (self) insert_sorted(in.v[i]);
                if (k >= 1) r = median_of_sorted(sorted.data(), k);
                if (!self) insert_sorted(in.v[i]);
                break;
            case WindowStat::Rank: {
                insert_sorted(in.v[i]);  // the row always belongs to its window
                if (k < 2) break;
                const double v = in.v[i];
                const size_t p = last_not_above(k, v, [&](size_t q) { return sorted[q]; });
                if (sorted[p] == v) r = double(p) / double(k - 1);
                else if (sorted[p] < v) r = double(p + 1) / double(k - 1);
                else r = 0.0;
                break;
            }
            default: {
                buf.assign(in.v.begin() + ptrdiff_t(start), in.v.begin() + ptrdiff_t(i));
                if (self) buf.push_back(in.v[i]);
                switch (S) {
                    case WindowStat::Skew: {
                        if (k < 3) break;
                        double m = 0.0;
                        for (double x : buf) m += x;
                        m /= double(k);
                        double m2 = 0.0, m3 = 0.0;
                        for (double x : buf) {
                            const double d = x - m;
                            m2 += d * d;
                            m3 += d * d * d;
                        }
                        r = skew_from_moments(m2 / double(k), m3 / double(k), k);
                        break;
                    }
                    case WindowStat::TrendTime: {
                        tbuf.assign(in.t.begin() + ptrdiff_t(start), in.t.begin() + ptrdiff_t(i));
                        if (self) tbuf.push_back(in.t[i]);
                        double st = 0, stt = 0, sv = 0, svv = 0, stv = 0;
                        for (size_t q = 0; q < k; ++q) {
                            const double tt = tbuf[q] - t0;
                            const double x = buf[q];
                            st += tt;
                            stt += tt * tt;
                            sv += x;
                            svv += x * x;
                            stv += tt * x;
                        }
                        r = pearson_from_sums(st, stt, sv, svv, stv, k);
                        break;
                    }
                    case WindowStat::TrendOneton:
                        r = trend_oneton(k, [&](size_t p) { return buf[p]; });
                        break;
                    default:
                        break;
                }
            }
        }
        if (sums) {
            const double x = in.v[i] - c;
            s1 += x;
            s2 += x * x;
        }
        if (extreme && !std::isnan(in.v[i])) {
            // Strict comparisons keep the earliest of equal values in front, as a scan would.
            const bool mx = S == WindowStat::Max;
            while (!mono.empty() && (mx ? in.v[mono.back()] < in.v[i] : in.v[mono.back()] > in.v[i])) {
                mono.pop_back();
            }
            mono.push_back(i);
        }
    }
    return out;
}

Result<std::vector<double>> run(std::span<const double> times, std::span<const double> values,
                                double window, std::string_view stat_type, bool include_current,
                                bool is_backward) {
    if (times.empty()) return std::vector<double>{};
    auto stat = validate(times, values, window, stat_type, is_backward);
    if (!stat) return stat.error();
    const Inputs in{times, values, window, *stat, include_current};
    // One instantiation per statistic keeps the per-row loop free of dispatch.
    switch (*stat) {
#define QV_STAT_CASE(S) \
    case WindowStat::S: return is_backward ? backward<WindowStat::S>(in) : forward<WindowStat::S>(in);
        QV_STAT_CASE(Mean)
        QV_STAT_CASE(Sum)
        QV_STAT_CASE(Max)
        QV_STAT_CASE(Min)
        QV_STAT_CASE(Last)
        QV_STAT_CASE(First)
        QV_STAT_CASE(Std)
        QV_STAT_CASE(Median)
        QV_STAT_CASE(Count)
        QV_STAT_CASE(Rank)
        QV_STAT_CASE(Skew)
        QV_STAT_CASE(TrendTime)
        QV_STAT_CASE(TrendOneton)
#undef QV_STAT_CASE
    }
    return std::vector<double>(times.size(), kNaN);
}

}  // namespace

std::optional<WindowStat> parse_window_stat(std::string_view name, bool backward) {
    static constexpr std::pair<std::string_view, WindowStat> kNames[] = {
        {"mean", WindowStat::Mean},       {"sum", WindowStat::Sum},
        {"max", WindowStat::Max},         {"min", WindowStat::Min},
        {"last", WindowStat::Last},       {"std", WindowStat::Std},
        {"median", WindowStat::Median},   {"count", WindowStat::Count},
        {"rank", WindowStat::Rank},       {"skew", WindowStat::Skew},
        {"trend_time", WindowStat::TrendTime}, {"trend_oneton", WindowStat::TrendOneton},
    };
    for (const auto& [key, stat] : kNames) {
        if (key == name) return stat;
    }
    if (backward && name == "first") return WindowStat::First;
    return std::nullopt;
}

Result<std::vector<double>> rolling_window_stat(std::span<const double> times,
                                                std::span<const double> values, double window,
                                                std::string_view stat_type,
                                                bool include_current) {
    return run(times, values, window, stat_type, include_current, false);
}

Result<std::vector<double>> rolling_window_stat_backward(std::span<const double> times,
                                                         std::span<const double> values,
                                                         double window,
                                                         std::string_view stat_type,
                                                         bool include_current) {
    return run(times, values, window, stat_type, include_current, true);
}

}  // namespace qv::pandas_ext
