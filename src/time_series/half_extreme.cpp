#include "time_series/half_extreme.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/pool.hpp"
#include "time_series/clock.hpp"
#include "time_series/tick_inputs.hpp"

namespace qv::time_series {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kPlainCheckEvery = 100;
constexpr size_t kFastBlock = 100, kFastCheckEvery = 20;
constexpr size_t kSuperBatch = 512, kSuperCheckEvery = 100;

// +1 upward only ("pos"), -1 downward only ("neg"), 0 the larger side (any other text).
int decode_direction(const std::string& d) {
    if (d == "pos") return 1;
    if (d == "neg") return -1;
    return 0;
}

std::vector<double> all_nan(size_t n) { return std::vector<double>(n, kNaN); }

// The chosen move of one tick: sign and half-way target, or what to write instead.
struct Move {
    enum Kind { Found, WriteNaN, KeepWindow } kind;
    int sign = 0;
    double target = 0.0;
};

// A tie of rise and fall goes downward.
Move choose_move(int direction, double up, double down) {
    if (direction == 1) return up <= 0.0 ? Move{Move::WriteNaN} : Move{Move::Found, 1, 0.5 * up};
    if (direction == -1) return down <= 0.0 ? Move{Move::WriteNaN} : Move{Move::Found, -1, -0.5 * down};
    const bool rise = up > down;
    const double extreme = rise ? up : down;
    if (extreme <= 0.0) return {Move::KeepWindow};
    return rise ? Move{Move::Found, 1, 0.5 * extreme} : Move{Move::Found, -1, -0.5 * extreme};
}

inline bool reaches(double rel, const Move& mv) { return mv.sign > 0 ? rel >= mv.target : rel <= mv.target; }

// Largest relative rise and fall over prices[from..to] (inclusive) against base, skipping unusable prices.
template <class Rel>
void extremes(View1<double> prices, size_t from, size_t to, Rel rel, double& up, double& down) {
    up = 0.0;
    down = 0.0;
    for (size_t k = from; k <= to; ++k) {
        const double p = prices[k];
        if (!usable(p)) continue;
        const double x = rel(p);
        if (x > up) up = x;
        if (-x > down) down = -x;
    }
}

// Relative move with the reciprocal of the start price (0 for a zero price), as the fast members use.
struct ScaledRel {
    double base, r;
    explicit ScaledRel(double p) : base(p), r(p == 0.0 ? 0.0 : 1.0 / p) {}
    double operator()(double p) const { return (p - base) * r; }
};

// Windows (i, end_i) of the fast members, end_i exclusive: the first k >= i with not (s_k - s_i <= w). For
// ascending finite times both window bounds only move forward, so one pass finds every end and, with two
// monotone queues, the highest and lowest usable price of every window.
struct Windows {
    std::vector<size_t> end;
    std::vector<double> hi, lo;  // -inf / +inf for a window without a usable price
    bool tracked = false;
};

Windows scan_windows(const std::vector<double>& s, View1<double> prices, double w) {
    const size_t n = s.size();
    Windows win;
    win.end.resize(n);
    win.tracked = ascending_finite(s);
    if (!win.tracked) {
        for (size_t i = 0; i < n; ++i) {
            size_t k = i;
            while (k < n && s[k] - s[i] <= w) ++k;
            win.end[i] = k;
        }
        return win;
    }
    win.hi.resize(n);
    win.lo.resize(n);
    std::vector<size_t> maxq(n), minq(n);  // ring-free queues: indices only ever move forward
    size_t maxh = 0, maxt = 0, minh = 0, mint = 0, next = 0, k = 0;
    for (size_t i = 0; i < n; ++i) {
        k = std::max(k, i);
        while (k < n && s[k] - s[i] <= w) ++k;
        win.end[i] = k;
        for (next = std::max(next, i + 1); next < k; ++next) {
            const double p = prices[next];
            if (!usable(p)) continue;
            while (maxt > maxh && prices[maxq[maxt - 1]] <= p) --maxt;
            maxq[maxt++] = next;
            while (mint > minh && prices[minq[mint - 1]] >= p) --mint;
            minq[mint++] = next;
        }
        while (maxh < maxt && maxq[maxh] <= i) ++maxh;
        while (minh < mint && minq[minh] <= i) ++minh;
        win.hi[i] = maxh < maxt ? prices[maxq[maxh]] : -std::numeric_limits<double>::infinity();
        win.lo[i] = minh < mint ? prices[minq[minh]] : std::numeric_limits<double>::infinity();
    }
    return win;
}

// Largest rise and fall of tick i over its window (i, last]. The move (p - p_i) * r_i is monotone in p, so the
// window's highest and lowest prices give exactly the largest values the scan would find.
void window_extremes(const Windows& win, View1<double> prices, size_t i, size_t last, const ScaledRel& rel,
                     double& up, double& down) {
    const double r = rel.r;
    if (!win.tracked || !std::isfinite(r) || r == 0.0) {
        extremes(prices, i + 1, last, rel, up, down);
        return;
    }
    up = 0.0;
    down = 0.0;
    if (win.hi[i] < win.lo[i]) return;  // no usable price in the window
    const double top = rel(r > 0.0 ? win.hi[i] : win.lo[i]);
    const double bottom = rel(r > 0.0 ? win.lo[i] : win.hi[i]);
    if (top > 0.0) up = top;
    if (-bottom > 0.0) down = -bottom;
}

constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

// First usable tick in [from, stop) whose move reaches the target.
template <class Rel>
size_t first_reaching(View1<double> prices, size_t from, size_t stop, Rel rel, const Move& mv) {
    for (size_t k = from; k < stop; ++k)
        if (usable(prices[k]) && reaches(rel(prices[k]), mv)) return k;
    return kNotFound;
}

// How the fast members look for the half-way tick in (i, last]. Both search by halving, which is exact only for
// a monotone move; they differ in where an unusable probe sends the search and in what follows a miss.
struct SearchRule {
    bool unusable_toward_target;  // false: always to the later half; true: a downward move goes to the earlier
    bool scan_after_miss;         // look again tick by tick when the halving finds nothing
};
constexpr SearchRule kFastRule{false, false};
constexpr SearchRule kSuperRule{true, true};

size_t search_half_way(View1<double> prices, size_t from, size_t last, const ScaledRel& rel, const Move& mv,
                       SearchRule rule) {
    size_t lo = from, hi = last, found = kNotFound;
    while (lo <= hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (!usable(prices[mid])) {
            if (rule.unusable_toward_target && mv.sign < 0)
                hi = mid - 1;
            else
                lo = mid + 1;
            continue;
        }
        if (reaches(rel(prices[mid]), mv)) {
            found = mid;
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    if (found == kNotFound && rule.scan_after_miss) found = first_reaching(prices, from, last + 1, rel, mv);
    return found;
}

// Tick i of a fast member, its window (i, last] holding at least one tick: the chosen move from the window's
// extremes, then the half-way tick as `rule` searches for it. Writes only out_i.
void fast_member_tick(const Windows& win, View1<double> prices, const std::vector<double>& s, size_t i, size_t last,
                      int direction, SearchRule rule, double& out_i) {
    const ScaledRel rel(prices[i]);
    double up, down;
    window_extremes(win, prices, i, last, rel, up, down);
    const Move mv = choose_move(direction, up, down);
    if (mv.kind == Move::WriteNaN) out_i = kNaN;
    if (mv.kind != Move::Found) return;
    const size_t found = search_half_way(prices, i + 1, last, rel, mv, rule);
    if (found != kNotFound) out_i = s[found] - s[i];
}

// The member-independent part of a call: lengths checked, the deadline started, times in seconds and every
// entry `time_window` until `loop(dl, s, out)` writes it. The loop returns false when it saw the deadline pass;
// the whole result is then NaN.
template <class Loop>
Result<std::vector<double>> run_member(const HalfMoveInput& in, Loop loop) {
    const size_t n = in.times.size;
    QV_TRY_STATUS(require_covers_times("prices", in.prices.size, n));
    const Deadline dl{Stopwatch{}, in.timeout_seconds};
    const auto s = to_seconds(in.times);
    std::vector<double> out(n, in.time_window);
    if (dl.expired()) return all_nan(n);
    if (!loop(dl, s, out) || dl.expired()) return all_nan(n);
    return out;
}

}  // namespace

Result<std::vector<double>> find_half_extreme_time(const HalfMoveInput& in) {
    const int direction = decode_direction(in.direction);
    const double w = in.time_window;
    return run_member(in, [&](const Deadline& dl, const std::vector<double>& s, std::vector<double>& out) {
        const size_t n = s.size();
        for (size_t i = 0; i < n; ++i) {
            if (i % kPlainCheckEvery == 0 && dl.expired()) return false;
            const double pi = in.prices[i];
            if (!usable(pi)) {
                out[i] = kNaN;
                continue;
            }
            auto rel = [pi](double p) { return (p - pi) / pi; };
            size_t stop = i;  // first tick beyond the window (a NaN difference does not end it)
            while (stop < n && !(s[stop] - s[i] > w)) ++stop;
            double up = 0.0, down = 0.0;
            if (stop > i) extremes(in.prices, i, stop - 1, rel, up, down);
            const Move mv = choose_move(direction, up, down);
            if (mv.kind == Move::WriteNaN) out[i] = kNaN;
            if (mv.kind != Move::Found) continue;
            const size_t k = first_reaching(in.prices, i, stop, rel, mv);
            if (k != kNotFound) out[i] = s[k] - s[i];
        }
        return true;
    });
}

Result<std::vector<double>> find_half_energy_time(const HalfMoveInput& in) {
    const int direction = decode_direction(in.direction);
    const double w = in.time_window;
    return run_member(in, [&](const Deadline& dl, const std::vector<double>& s, std::vector<double>& out) {
        const size_t n = s.size();
        // For ascending finite times the ticks at least `w` later form a suffix; the end tick is then the first
        // usable price from the suffix's start, found without scanning.
        const bool sorted = ascending_finite(s);
        std::vector<size_t> next_usable;
        if (sorted) {
            next_usable.assign(n + 1, n);
            for (size_t j = n; j-- > 0;) next_usable[j] = usable(in.prices[j]) ? j : next_usable[j + 1];
        }
        for (size_t i = 0; i < n; ++i) {
            if (i % kPlainCheckEvery == 0 && dl.expired()) return false;
            const double pi = in.prices[i];
            if (!usable(pi)) {
                out[i] = kNaN;
                continue;
            }
            if (i + 1 == n) {
                out[i] = 0.0;
                continue;
            }
            size_t j = n;
            if (sorted) {
                const auto first = std::partition_point(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.end(),
                                                        [&](double sj) { return sj - s[i] < w; });
                j = next_usable[static_cast<size_t>(first - s.begin())];
            } else {
                for (size_t k = i + 1; k < n; ++k)
                    if (!(s[k] - s[i] < w) && usable(in.prices[k])) {
                        j = k;
                        break;
                    }
            }
            if (j == n) {
                out[i] = 0.0;
                continue;
            }
            const double move = in.prices[j] - pi;
            if ((direction == 1 && move <= 0.0) || (direction == -1 && move >= 0.0)) {
                out[i] = kNaN;
                continue;
            }
            const double energy = std::fabs(move) / pi;
            if (energy <= 0.0) {
                out[i] = 0.0;
                continue;
            }
            for (size_t k = i + 1; k < n; ++k) {
                if (s[k] - s[i] > w) break;
                if (!usable(in.prices[k])) continue;
                if (std::fabs(in.prices[k] - pi) / pi >= 0.5 * energy) {
                    out[i] = s[k] - s[i];
                    break;
                }
            }
        }
        return true;
    });
}

namespace fast_extreme {

Result<std::vector<double>> fast_find_half_extreme_time(const HalfMoveInput& in) {
    const int direction = decode_direction(in.direction);
    const double w = in.time_window;
    return run_member(in, [&](const Deadline& dl, const std::vector<double>& s, std::vector<double>& out) {
        const size_t n = s.size();
        const Windows win = ascending_finite(s) ? scan_windows(s, in.prices, w) : Windows{};
        for (size_t block = 0; block < n; block += kFastBlock) {
            if (dl.expired()) return false;
            const size_t block_end = std::min(n, block + kFastBlock);
            for (size_t i = block; i < block_end; ++i) {
                if (i != block && i % kFastCheckEvery == 0 && dl.expired()) return false;
                if (!usable(in.prices[i])) {
                    out[i] = kNaN;
                    continue;
                }
                size_t e = i;  // last tick with s_k - s_i <= w (a NaN difference ends the window)
                if (win.tracked) {
                    e = win.end[i] > i ? win.end[i] - 1 : i;
                } else {
                    while (e + 1 < n && s[e + 1] - s[i] <= w) ++e;
                }
                if (e == i) continue;
                fast_member_tick(win, in.prices, s, i, e, direction, kFastRule, out[i]);
            }
        }
        return true;
    });
}

}  // namespace fast_extreme

namespace super_extreme {

Result<std::vector<double>> super_find_half_extreme_time(const HalfMoveInput& in) {
    const int direction = decode_direction(in.direction);
    const double w = in.time_window;
    return run_member(in, [&](const Deadline& dl, const std::vector<double>& s, std::vector<double>& out) {
        const size_t n = s.size();
        // On unsorted times too the window ends at the first k >= i with not (s_k - s_i <= w); the fast member
        // starts that look at i + 1, which differs for a negative window.
        const Windows win = scan_windows(s, in.prices, w);
        if (dl.expired()) return false;
        std::atomic<bool> stop{false};
        auto one = [&](size_t i) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (i % kSuperCheckEvery == 0 && dl.expired()) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            if (!usable(in.prices[i])) {
                out[i] = kNaN;  // each index is written by one thread only
                return;
            }
            if (win.end[i] <= i + 1) return;
            fast_member_tick(win, in.prices, s, i, win.end[i] - 1, direction, kSuperRule, out[i]);
        };
        auto arena = qv::pool::shared_arena();
        for (size_t batch = 0; batch < n; batch += kSuperBatch) {
            if (stop.load() || dl.expired()) return false;
            arena.parallel_for(batch, std::min(n, batch + kSuperBatch), one, 16);
        }
        return !stop.load();
    });
}

}  // namespace super_extreme

}  // namespace qv::time_series
