#include "pandas_ext/rolling_window_stat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <immintrin.h>

#include "common/pool.hpp"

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

}  // namespace

namespace {

// m·√m carried to about a hundred bits (both products split exactly by fma), rounded once. The
// result is kept only where the exact power lies within 0.45 of a unit of it: pow is accurate to
// 0.54 units (glibc's bound), so there it rounds to this same double; elsewhere pow itself answers.
// Inlined into the kernels so that, in their FMA builds, each fma is one instruction, not a call.
__attribute__((always_inline)) inline double pow_three_halves_inline(double m) {
    if (!(m >= 0x1p-600 && m <= 0x1p600)) return std::pow(m, 1.5);
    const double s = std::sqrt(m);
    const double rest = std::fma(-s, s, m);  // m - s², exact
    const double p = m * s;
    const double low = std::fma(m, s, -p) + m * (rest / (2.0 * s));  // m·√m - p
    const double r = p + low;
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    --bits;
    double below;
    std::memcpy(&below, &bits, sizeof below);
    if (std::abs((p - r) + low) < 0.45 * (r - below)) return r;  // r - below: the narrower unit
    return std::pow(m, 1.5);
}

}  // namespace

double pow_three_halves(double m) { return pow_three_halves_inline(m); }

namespace {

struct Inputs {
    std::span<const double> t;
    std::span<const double> v;
    double window;
    WindowStat stat;
    bool include_current;
};

// ------------------------------------------------------------------------------------------------
// Window aggregates. A running sum that adds rows as they enter and subtracts them as they leave
// keeps every NaN or infinity it ever met (NaN − NaN is NaN) and loses the digits of every large
// value that passed through (1e16 + 3 − 1e16 reads 4 or 0). Instead each window is the combination
// of two aggregates over rows that all lie inside it: suffix aggregates of the older rows, rebuilt
// from the values whenever the window start passes them, and a growing aggregate of the newer rows.
// Nothing is ever subtracted, so a value affects exactly the windows that hold it. Spreads are kept
// as sums of squared deviations about each part's own mean (merged by the pairwise update of Chan,
// Golub and LeVeque), never as Σv² − (Σv)²/k, which cancels for prices far from zero.

struct Source {
    const double* v;
    const double* t;  // nullptr: the row number stands for the time (positions 1 … k)
    double time(size_t j) const { return t ? t[j] : double(j); }
};

struct SumAcc {
    double sum = 0.0;
    void push_back(const Source& d, size_t j) { sum += d.v[j]; }
    void push_front(const Source& d, size_t j) { sum = d.v[j] + sum; }
    static SumAcc merge(const SumAcc& a, const SumAcc& b) { return {a.sum + b.sum}; }
};

// Count, mean relative to an anchor (a value of the part, so deviations are formed exactly), sums of
// squared and (when asked) cubed deviations about the mean.
template <bool kThird>
struct MomentAcc {
    double n = 0.0, anchor = 0.0, mean = 0.0, m2 = 0.0, m3 = 0.0;

    static MomentAcc single(double x) {
        MomentAcc r;
        r.n = 1.0;
        if (std::isfinite(x)) r.anchor = x;
        else r.mean = x;  // poisons exactly the windows that hold it
        return r;
    }
    // merge(*this, single(v[j])) and merge(single(v[j]), *this) without the terms that are exactly
    // zero or one: the same bits in fewer operations. (A part's m2 and m3 are never -0.0, so the
    // single value's +0.0 added to them changes nothing.)
    void push_back(const Source& d, size_t j) {
        const MomentAcc b = single(d.v[j]);
        if (n == 0.0) {
            *this = b;
            return;
        }
        const double total = n + 1.0, inv = 1.0 / total;
        const double delta = (b.anchor - anchor) + (b.mean - mean);
        const double f = n * inv;
        if constexpr (kThird) m3 = (m3 + delta * delta * delta * f * (n - 1.0) * inv) + 3.0 * delta * (0.0 - m2) * inv;
        m2 = m2 + delta * delta * f;
        mean = mean + delta * inv;
        n = total;
    }
    void push_front(const Source& d, size_t j) {
        const MomentAcc a = single(d.v[j]);
        if (n <= 1.0) {
            *this = merge(a, *this);
            return;
        }
        const double total = 1.0 + n, inv = 1.0 / total;
        const double delta = (anchor - a.anchor) + (mean - a.mean);
        const double f = n * inv;
        if constexpr (kThird) m3 = (m3 + delta * delta * delta * f * (1.0 - n) * inv) + 3.0 * delta * m2 * inv;
        m2 = m2 + delta * delta * f;
        mean = mean - delta * inv;
        n = total;
    }

    static MomentAcc merge(const MomentAcc& a, const MomentAcc& b) {
        if (a.n == 0.0) return b;
        if (b.n == 0.0) return a;
        MomentAcc r;
        r.n = a.n + b.n;
        const double inv = 1.0 / r.n;
        const double delta = (b.anchor - a.anchor) + (b.mean - a.mean);
        if (a.n >= b.n) {
            r.anchor = a.anchor;
            r.mean = a.mean + delta * (b.n * inv);
        } else {
            r.anchor = b.anchor;
            r.mean = b.mean - delta * (a.n * inv);
        }
        const double f = a.n * b.n * inv;
        r.m2 = a.m2 + b.m2 + delta * delta * f;
        if constexpr (kThird) {
            r.m3 = a.m3 + b.m3 + delta * delta * delta * f * (a.n - b.n) * inv +
                   3.0 * delta * (a.n * b.m2 - b.n * a.m2) * inv;
        }
        return r;
    }
};

// Co-moments of (time, value): count, both means about anchors, Σdt², Σdv², Σdt·dv.
struct CoAcc {
    double n = 0.0, at = 0.0, av = 0.0, mt = 0.0, mv = 0.0, ctt = 0.0, cvv = 0.0, ctv = 0.0;

    static CoAcc single(double t, double v) {
        CoAcc r;
        r.n = 1.0;
        if (std::isfinite(t)) r.at = t;
        else r.mt = t;
        if (std::isfinite(v)) r.av = v;
        else r.mv = v;
        return r;
    }
    void push_back(const Source& d, size_t j) { *this = merge(*this, single(d.time(j), d.v[j])); }
    void push_front(const Source& d, size_t j) { *this = merge(single(d.time(j), d.v[j]), *this); }

    static CoAcc merge(const CoAcc& a, const CoAcc& b) {
        if (a.n == 0.0) return b;
        if (b.n == 0.0) return a;
        CoAcc r;
        r.n = a.n + b.n;
        const double inv = 1.0 / r.n;
        const double dt = (b.at - a.at) + (b.mt - a.mt);
        const double dv = (b.av - a.av) + (b.mv - a.mv);
        if (a.n >= b.n) {
            r.at = a.at;
            r.av = a.av;
            r.mt = a.mt + dt * (b.n * inv);
            r.mv = a.mv + dv * (b.n * inv);
        } else {
            r.at = b.at;
            r.av = b.av;
            r.mt = b.mt - dt * (a.n * inv);
            r.mv = b.mv - dv * (a.n * inv);
        }
        const double f = a.n * b.n * inv;
        r.ctt = a.ctt + b.ctt + dt * dt * f;
        r.cvv = a.cvv + b.cvv + dv * dv * f;
        r.ctv = a.ctv + b.ctv + dt * dv * f;
        return r;
    }
};

// The aggregate of rows [s, e) for windows whose bounds never decrease.
template <class Acc>
class SlidingAggregate {
public:
    explicit SlidingAggregate(Source src) : src_(src) {}

    __attribute__((always_inline)) Acc over(size_t s, size_t e) {
        if (s >= e) return Acc{};
        if (s >= mid_) {
            // The start passed every older row: rebuild the suffixes of [s, e) from the values.
            suffix_.resize(e - s);
            Acc acc{};
            for (size_t j = e; j-- > s;) {
                acc.push_front(src_, j);
                suffix_[j - s] = acc;
            }
            first_ = s;
            mid_ = end_ = e;
            back_ = Acc{};
            return suffix_[0];
        }
        for (; end_ < e; ++end_) back_.push_back(src_, end_);
        return Acc::merge(suffix_[s - first_], back_);
    }

private:
    Source src_;
    std::vector<Acc> suffix_;  // suffix_[j - first_]: rows [j, mid_)
    Acc back_{};               // rows [mid_, end_)
    size_t first_ = 0, mid_ = 0, end_ = 0;
};

// Whether [s, e) holds a non-finite value, and whether its values (and times) are all equal: an
// exactly constant window has no spread, whatever rounding the aggregates gathered.
class WindowFacts {
public:
    WindowFacts(const Inputs& in, bool with_time) : in_(in), with_time_(with_time) {}

    __attribute__((always_inline)) void move_to(size_t s, size_t e) {
        if (s >= end_) {
            begin_ = end_ = s;
            bad_ = 0;
            v_change_ = t_change_ = s;
        }
        for (; end_ < e; ++end_) {
            const size_t j = end_;
            bad_ += !std::isfinite(in_.v[j]) || (with_time_ && !std::isfinite(in_.t[j]));
            if (j > begin_ && !(in_.v[j] == in_.v[j - 1])) v_change_ = j;
            if (j > begin_ && !(in_.t[j] == in_.t[j - 1])) t_change_ = j;
        }
        // Rows leaving the window matter only while it holds a non-finite one (rarely): skipping
        // them saves a loop whose length changes from row to row.
        if (bad_ == 0) begin_ = std::max(begin_, s);
        for (; begin_ < s; ++begin_) {
            bad_ -= !std::isfinite(in_.v[begin_]) || (with_time_ && !std::isfinite(in_.t[begin_]));
        }
    }
    bool non_finite() const { return bad_ > 0; }
    bool values_constant() const { return v_change_ <= begin_; }
    bool times_constant() const { return t_change_ <= begin_; }

private:
    const Inputs& in_;
    bool with_time_;
    size_t begin_ = 0, end_ = 0, bad_ = 0;
    size_t v_change_ = 0, t_change_ = 0;  // last row of [begin_, end_) that differs from its predecessor
};

// ------------------------------------------------------------------------------------------------
// Window bounds. Forward: rows [s, e) with s = i (i + 1 without the row itself) and e the first row
// failing the window test. Backward: rows [start, i] or [start, i). Both bounds never decrease.

bool forward_always_inclusive(WindowStat s) {
    return s == WindowStat::Rank || s == WindowStat::TrendOneton;
}

class Windows {
public:
    Windows(const Inputs& in, bool backward) : in_(in), backward_(backward) {}

    // Rows of row i's window; rows must be asked for in increasing order.
    __attribute__((always_inline)) std::pair<size_t, size_t> of(size_t i) {
        const size_t n = in_.t.size();
        const double w = in_.window;
        if (backward_) {
            const double lower = in_.t[i] - w;
            if (!started_) {
                started_ = true;
                ptr_ = size_t(std::partition_point(in_.t.begin(), in_.t.begin() + ptrdiff_t(i),
                                                   [&](double x) { return x < lower; }) -
                              in_.t.begin());
            }
            // The bound mostly moves by a row or two: the next four rows are tested at once, each
            // test independent of the others (the times are sorted, so the passing ones lead).
            const double* t = in_.t.data();
            for (;;) {
                const size_t p = ptr_;
                const size_t step = size_t((p < i) & (t[std::min(p, i)] < lower)) +
                                    size_t((p + 1 < i) & (t[std::min(p + 1, i)] < lower)) +
                                    size_t((p + 2 < i) & (t[std::min(p + 2, i)] < lower)) +
                                    size_t((p + 3 < i) & (t[std::min(p + 3, i)] < lower));
                ptr_ = p + step;
                if (step < 4) break;
            }
            // The row's own value joins its window when asked for and when it passes the window
            // test (a negative window holds no row); "rank" always keeps it.
            const bool self = in_.stat == WindowStat::Rank || (in_.include_current && lower <= in_.t[i]);
            return {ptr_, self ? i + 1 : i};
        }
        const bool skew = in_.stat == WindowStat::Skew;
        auto inside = [&](size_t j) { return skew ? in_.t[j] <= in_.t[i] + w : in_.t[j] - in_.t[i] <= w; };
        const size_t offset = (forward_always_inclusive(in_.stat) || in_.include_current) ? 0 : 1;
        const size_t s = std::min(i + offset, n);
        if (ptr_ < s) ptr_ = s;
        while (ptr_ < n && inside(ptr_)) ++ptr_;
        return {s, ptr_};
    }

private:
    const Inputs& in_;
    bool backward_;
    bool started_ = false;
    size_t ptr_ = 0;
};

// ------------------------------------------------------------------------------------------------
// Per-statistic kernels over rows [first, last) of the output.

// Skew of a run of rows: num[j] / m2[j]^1.5 in place where m2[j] > 0; other rows keep num[j] (NaN).
// Kept apart from the window walk so that no row's power waits on a branch: four rows at a time take
// the fast m·√m of pow_three_halves_inline, lane for lane the same operations, and only the lanes it
// cannot settle call pow.
void skew_finish(double* num, const double* m2, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        if (m2[j] > 0.0) num[j] = num[j] / pow_three_halves_inline(m2[j]);
    }
}

__attribute__((target("avx2,fma"))) void skew_finish_avx2(double* num, const double* m2, size_t count) {
    const __m256d zero = _mm256_setzero_pd(), lo = _mm256_set1_pd(0x1p-600), hi = _mm256_set1_pd(0x1p600);
    const __m256d two = _mm256_set1_pd(2.0), tolerance = _mm256_set1_pd(0.45);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256i one = _mm256_set1_epi64x(1);
    size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m256d m = _mm256_loadu_pd(m2 + j);
        const int wanted = _mm256_movemask_pd(_mm256_cmp_pd(m, zero, _CMP_GT_OQ));
        if (wanted == 0) continue;
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(m, lo, _CMP_GE_OQ), _mm256_cmp_pd(m, hi, _CMP_LE_OQ));
        const __m256d s = _mm256_sqrt_pd(m);
        const __m256d rest = _mm256_fnmadd_pd(s, s, m);  // m - s², exact
        const __m256d p = _mm256_mul_pd(m, s);
        const __m256d low = _mm256_add_pd(_mm256_fmsub_pd(m, s, p),
                                          _mm256_mul_pd(m, _mm256_div_pd(rest, _mm256_mul_pd(two, s))));
        const __m256d r = _mm256_add_pd(p, low);
        const __m256d below = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(r), one));
        const __m256d miss = _mm256_and_pd(_mm256_add_pd(_mm256_sub_pd(p, r), low), magnitude);
        const __m256d settled = _mm256_and_pd(
            in_range, _mm256_cmp_pd(miss, _mm256_mul_pd(tolerance, _mm256_sub_pd(r, below)), _CMP_LT_OQ));
        const int fast = _mm256_movemask_pd(settled) & wanted;
        const __m256d n = _mm256_loadu_pd(num + j);
        _mm256_storeu_pd(num + j, _mm256_blendv_pd(n, _mm256_div_pd(n, r), _mm256_castsi256_pd(
                                                                           _mm256_castpd_si256(settled))));
        for (int slow = wanted & ~fast; slow != 0; slow &= slow - 1) {
            const size_t q = j + size_t(__builtin_ctz(unsigned(slow)));
            num[q] = num[q] / std::pow(m2[q], 1.5);
        }
    }
    skew_finish(num + j, m2 + j, count - j);  // the last rows, fewer than four
}

template <WindowStat S, bool kAvx2>
__attribute__((always_inline)) inline void moments_rows_body(const Inputs& in, bool backward, size_t first,
                                                             size_t last, double* out) {
    Windows win(in, backward);
    const bool timed = S == WindowStat::TrendTime;
    WindowFacts facts(in, timed);
    const Source src{in.v.data(), timed ? in.t.data() : nullptr};
    using Acc = std::conditional_t<S == WindowStat::Std, MomentAcc<false>,
                std::conditional_t<S == WindowStat::Skew, MomentAcc<true>, CoAcc>>;
    SlidingAggregate<Acc> agg(src);
    // Skew: the walk leaves the third moment in out and the second in second[], finished per run.
    constexpr size_t kRun = 256;
    double second[kRun];
    size_t run_first = first;
    auto finish = [&](size_t end) {
        if constexpr (kAvx2) skew_finish_avx2(out + run_first, second, end - run_first);
        else skew_finish(out + run_first, second, end - run_first);
        run_first = end;
    };
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        const size_t k = e - s;
        double& r = out[i];
        r = kNaN;
        facts.move_to(s, e);
        const Acc a = agg.over(s, e);
        if constexpr (S == WindowStat::Skew) {
            double& m2 = second[i - run_first];
            m2 = kNaN;
            if (k >= 3 && !facts.non_finite() && !facts.values_constant()) {
                const double kd = double(k);
                m2 = a.m2 / kd;
                r = a.m3 / kd;
            }
            if (i + 1 - run_first == kRun) finish(i + 1);
            continue;
        }
        if (k < 2 || facts.non_finite() || facts.values_constant()) continue;
        const double kd = double(k);
        if constexpr (S == WindowStat::Std) {
            const double var = a.m2 / (kd - 1.0);
            if (var > 0.0) r = std::sqrt(var);
        } else if constexpr (S == WindowStat::TrendTime) {
            if (facts.times_constant()) continue;
            if (a.ctt > 0.0 && a.cvv > 0.0) r = a.ctv / (std::sqrt(a.ctt) * std::sqrt(a.cvv));
        } else if constexpr (S == WindowStat::TrendOneton) {  // √k times the correlation with 1 … k
            if (a.cvv > 0.0) r = a.ctv / (std::sqrt((kd * kd - 1.0) / 12.0) * std::sqrt(a.cvv));
        }
    }
    if constexpr (S == WindowStat::Skew) finish(last);
}

// The same kernel built twice: with FMA and AVX2 for the machines that have them, where every fma is
// one instruction rather than a library call, and without for the rest. fma is exact either way, so
// both give the same bits.
template <WindowStat S>
__attribute__((target("avx2,fma"))) void moments_rows_fma(const Inputs& in, bool backward, size_t first,
                                                         size_t last, double* out) {
    moments_rows_body<S, true>(in, backward, first, last, out);
}

bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

template <WindowStat S>
void moments_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    if (has_avx2_fma()) moments_rows_fma<S>(in, backward, first, last, out);
    else moments_rows_body<S, false>(in, backward, first, last, out);
}

template <WindowStat S>
void sum_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    Windows win(in, backward);
    SlidingAggregate<SumAcc> agg(Source{in.v.data(), nullptr});
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        const size_t k = e - s;
        const double sum = agg.over(s, e).sum;
        double& r = out[i];
        if (S == WindowStat::Sum) r = k >= 1 ? sum : (backward ? kNaN : 0.0);
        else r = k >= 1 ? sum / double(k) : kNaN;
    }
}

// A double-ended queue of row numbers for the monotonic max/min window: every row enters at most
// once, so a flat buffer with two cursors serves without any allocation per row.
class RowDeque {
public:
    bool empty() const { return head_ == rows_.size(); }
    size_t front() const { return rows_[head_]; }
    size_t back() const { return rows_.back(); }
    void push_back(size_t r) { rows_.push_back(r); }
    void pop_back() { rows_.pop_back(); }
    void pop_front() { ++head_; }
    void clear() {
        rows_.clear();
        head_ = 0;
    }

private:
    std::vector<size_t> rows_;
    size_t head_ = 0;
};

template <WindowStat S>
void extreme_rows_deque(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    Windows win(in, backward);
    RowDeque dq;
    size_t end = 0;
    const bool mx = S == WindowStat::Max;
    const double* v = in.v.data();
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        if (end <= s) {
            dq.clear();
            end = s;
        }
        for (; end < e; ++end) {
            const double x = v[end];
            if (!backward) {
                // A NaN never evicts a candidate and is never evicted by a later value.
                while (!dq.empty() && (mx ? v[dq.back()] <= x : v[dq.back()] >= x)) dq.pop_back();
                dq.push_back(end);
            } else if (!std::isnan(x)) {
                // NaN values are skipped; strict comparisons keep the earliest of equal values.
                while (!dq.empty() && (mx ? v[dq.back()] < x : v[dq.back()] > x)) dq.pop_back();
                dq.push_back(end);
            }
        }
        while (!dq.empty() && dq.front() < s) dq.pop_front();
        double& r = out[i];
        if (e <= s) r = kNaN;
        else if (!dq.empty()) r = v[dq.front()];
        else r = mx ? -HUGE_VAL : HUGE_VAL;  // backward: a window of NaN only keeps the start value
    }
}

// The extreme of rows [s, e) read from a sparse table: level L holds, for each row, the extreme of
// the 2^L rows from it, and a window is the extreme of two runs of one level that cover it. No
// branch depends on the values, where the deque above mispredicts on nearly every row. Both keep
// the same rules: backward windows skip NaN (all NaN gives the infinity) and keep the earliest of
// equal values; forward windows end at their first NaN (NaN when it starts them) and keep the latest.
// Windows longer than kSparseRows rows use the deque, whose memory does not grow with them.
constexpr size_t kSparseRows = size_t(1) << 13;

template <WindowStat S, bool kBackward>
void extreme_rows_sparse(const Inputs& in, size_t first, size_t last, double* out) {
    constexpr bool mx = S == WindowStat::Max;
    const size_t rows = last - first;
    // Window bounds as offsets from lo, the first row any window of the block holds.
    std::vector<uint32_t> starts(rows), ends(rows);
    Windows win(in, kBackward);
    const auto [lo, first_end] = win.of(first);
    size_t hi = std::max(first_end, lo), longest = 0;
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = i == first ? std::pair<size_t, size_t>{lo, first_end} : win.of(i);
        if (e > s) longest = std::max(longest, e - s);
        if (longest > kSparseRows) return extreme_rows_deque<S>(in, kBackward, first, last, out);
        hi = std::max(hi, e);
        starts[i - first] = uint32_t(s - lo);
        ends[i - first] = uint32_t(std::max(e, s) - lo);
    }
    const size_t span = hi - lo;
    const double* v = in.v.data() + lo;
    std::vector<double> base(span);
    std::vector<uint8_t> nan_first;  // forward: the window starts with a NaN, which is its result
    if constexpr (kBackward) {
        const double skip = mx ? -HUGE_VAL : HUGE_VAL;
        for (size_t j = 0; j < span; ++j) base[j] = std::isnan(v[j]) ? skip : v[j];
    } else {
        // A forward window ends at its first NaN.
        std::vector<uint32_t> nan_from(span + 1);
        nan_from[span] = uint32_t(span);
        for (size_t j = span; j-- > 0;) nan_from[j] = std::isnan(v[j]) ? uint32_t(j) : nan_from[j + 1];
        nan_first.resize(rows);
        for (size_t r = 0; r < rows; ++r) {
            if (ends[r] <= starts[r]) continue;
            ends[r] = std::max(starts[r], std::min(ends[r], nan_from[starts[r]]));
            nan_first[r] = ends[r] == starts[r];
        }
        std::copy(v, v + span, base.begin());
    }
    size_t shortest = span;
    longest = 0;
    for (size_t r = 0; r < rows; ++r) {
        const size_t len = ends[r] - starts[r];
        if (len > 0) {
            shortest = std::min(shortest, len);
            longest = std::max(longest, len);
        }
    }
    auto level_of = [](size_t len) { return size_t(63 - __builtin_clzll(len)); };
    // Backward keeps the earlier (left) of equal values, forward the later (right).
    auto pick = [](double a, double b) {
        if constexpr (kBackward) return mx ? (b > a ? b : a) : (b < a ? b : a);
        else return mx ? (a > b ? a : b) : (a < b ? a : b);
    };
    const size_t kmin = longest ? level_of(shortest) : 0, kmax = longest ? level_of(longest) : 0;
    std::vector<std::vector<double>> levels(kmax + 1);
    for (size_t k = 0; k <= kmax; ++k) {
        const size_t count = span + 1 - (size_t(1) << k);
        if (k > 0) {
            // In place: entry j reads j and j + 2^(k-1), and the latter is rewritten only later.
            const size_t half = size_t(1) << (k - 1);
            double* b = base.data();
            for (size_t j = 0; j < count; ++j) b[j] = pick(b[j], b[j + half]);
        }
        if (k >= kmin && k < kmax) levels[k].assign(base.begin(), base.begin() + ptrdiff_t(count));
    }
    levels[kmax] = std::move(base);
    for (size_t r = 0; r < rows; ++r) {
        const size_t s = starts[r], e = ends[r];
        if (e <= s) {
            out[first + r] = !kBackward && nan_first[r] ? v[s] : kNaN;
            continue;
        }
        const size_t k = level_of(e - s);
        const double* t = levels[k].data();
        out[first + r] = pick(t[s], t[e - (size_t(1) << k)]);
    }
}

template <WindowStat S>
void extreme_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    if (first >= last) return;
    if (backward) extreme_rows_sparse<S, true>(in, first, last, out);
    else extreme_rows_sparse<S, false>(in, first, last, out);
}

// Sorted buffers of the window's values: insertion and removal at binary-search positions.
template <class Entry, class Less>
class SortedWindow {
public:
    template <class Make>
    void move_to(size_t s, size_t e, Make&& make) {
        if (end_ <= s) {
            buf.clear();
            begin_ = end_ = s;
        }
        for (; begin_ < s; ++begin_) {
            const Entry x = make(begin_);
            auto it = std::lower_bound(buf.begin(), buf.end(), x, Less{});
            if (it != buf.end()) buf.erase(it);
        }
        for (; end_ < e; ++end_) {
            const Entry x = make(end_);
            buf.insert(std::upper_bound(buf.begin(), buf.end(), x, Less{}), x);
        }
    }
    std::vector<Entry> buf;

private:
    size_t begin_ = 0, end_ = 0;
};

struct ValueLess {
    bool operator()(double a, double b) const { return total_less(a, b); }
};
struct EntryLess {
    bool operator()(const RankEntry& a, const RankEntry& b) const { return rank_less(a, b); }
};

void median_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    Windows win(in, backward);
    SortedWindow<double, ValueLess> sw;
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        sw.move_to(s, e, [&](size_t j) { return in.v[j]; });
        out[i] = e > s ? median_of_sorted(sw.buf.data(), e - s) : kNaN;
    }
}

void rank_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    Windows win(in, backward);
    SortedWindow<RankEntry, EntryLess> sw;
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        const size_t k = e - s;
        double& r = out[i];
        r = kNaN;
        sw.move_to(s, e, [&](size_t j) { return RankEntry{in.v[j], j}; });
        if (k < 2) continue;
        const auto& buf = sw.buf;
        const double v = in.v[i];
        const size_t p = last_not_above(k, v, [&](size_t q) { return buf[q].value; });
        if (backward) {
            // Ties take the highest position, without tolerance.
            if (buf[p].value == v) r = double(p) / double(k - 1);
            else if (buf[p].value < v) r = double(p + 1) / double(k - 1);
            else r = 0.0;
        } else if (buf[p].value == v) {
            size_t lo = p, hi = p;
            while (lo > 0 && std::abs(buf[lo - 1].value - v) < kRankTieTolerance) --lo;
            while (hi + 1 < k && std::abs(buf[hi + 1].value - v) < kRankTieTolerance) ++hi;
            r = (double(lo + hi) / 2.0) / double(k - 1);
        } else if (buf[p].value < v) {
            r = double(p + 1) / double(k - 1);
        } else {
            r = 0.0;
        }
    }
}

void simple_rows(const Inputs& in, bool backward, size_t first, size_t last, double* out) {
    Windows win(in, backward);
    for (size_t i = first; i < last; ++i) {
        const auto [s, e] = win.of(i);
        const size_t k = e - s;
        double& r = out[i];
        switch (in.stat) {
            case WindowStat::Count: r = double(k); break;
            case WindowStat::Last: r = k >= 1 ? in.v[e - 1] : kNaN; break;
            case WindowStat::First: r = k >= 1 ? in.v[s] : kNaN; break;
            default: r = kNaN; break;
        }
    }
}

using RowsFn = void (*)(const Inputs&, bool, size_t, size_t, double*);

RowsFn rows_fn(WindowStat s) {
    switch (s) {
        case WindowStat::Mean: return sum_rows<WindowStat::Mean>;
        case WindowStat::Sum: return sum_rows<WindowStat::Sum>;
        case WindowStat::Max: return extreme_rows<WindowStat::Max>;
        case WindowStat::Min: return extreme_rows<WindowStat::Min>;
        case WindowStat::Std: return moments_rows<WindowStat::Std>;
        case WindowStat::Skew: return moments_rows<WindowStat::Skew>;
        case WindowStat::TrendTime: return moments_rows<WindowStat::TrendTime>;
        case WindowStat::TrendOneton: return moments_rows<WindowStat::TrendOneton>;
        case WindowStat::Median: return median_rows;
        case WindowStat::Rank: return rank_rows;
        case WindowStat::Count:
        case WindowStat::Last:
        case WindowStat::First: return simple_rows;
    }
    return simple_rows;
}

Result<WindowStat> validate(std::span<const double> times, std::span<const double> values,
                            double window, std::string_view stat_type, bool backward) {
    const auto stat = parse_window_stat(stat_type, backward);
    if (!stat) return qv::value_error(kUnsupportedStat + std::string(stat_type));
    if (std::isnan(window)) return qv::value_error("window 不能为 NaN");
    // One branch-free pass over the times; the rows are looked at again only when it finds a fault.
    bool fault = std::isnan(times[0]);
    for (size_t i = 1; i < times.size(); ++i) fault |= !(times[i] >= times[i - 1]);
    if (fault) {
        for (size_t i = 0; i < times.size(); ++i) {
            if (std::isnan(times[i])) return qv::value_error("times 不能包含 NaN");
            if (i > 0 && times[i] < times[i - 1]) return qv::value_error("times 必须按非递减顺序排列");
        }
    }
    if (*stat != WindowStat::Count && values.size() < times.size()) {
        return qv::value_error("values 的长度不能小于 times 的长度: " +
                               std::to_string(values.size()) + " < " +
                               std::to_string(times.size()));
    }
    return *stat;
}

Result<std::vector<double>> run(std::span<const double> times, std::span<const double> values,
                                double window, std::string_view stat_type, bool include_current,
                                bool is_backward) {
    auto job = WindowStatJob::plan(times, values, window, stat_type, include_current, is_backward);
    if (!job) return job.error();
    std::vector<double> out(job->rows());
    // Windows are independent: blocks of rows run in parallel, each walking its own windows.
    if (job->blocks() == 1) {
        job->run_block(0, out.data());
    } else {
        pool::shared_arena().parallel_for(0, job->blocks(), [&](size_t b) { job->run_block(b, out.data()); });
    }
    return out;
}

}  // namespace

Result<WindowStatJob> WindowStatJob::plan(std::span<const double> times, std::span<const double> values,
                                          double window, std::string_view stat_type, bool include_current,
                                          bool backward) {
    WindowStatJob job;
    job.times_ = times;
    job.values_ = values;
    job.window_ = window;
    job.include_current_ = include_current;
    job.backward_ = backward;
    if (times.empty()) return job;  // nothing is examined, not even the statistic's name
    auto stat = validate(times, values, window, stat_type, backward);
    if (!stat) return stat.error();
    job.stat_ = *stat;
    return job;
}

size_t WindowStatJob::blocks() const { return (rows() + kRowsPerBlock - 1) / kRowsPerBlock; }

std::pair<size_t, size_t> WindowStatJob::block_rows(size_t b) const {
    return {b * kRowsPerBlock, std::min(rows(), (b + 1) * kRowsPerBlock)};
}

void WindowStatJob::run_block(size_t b, double* out) const {
    const Inputs in{times_, values_, window_, stat_, include_current_};
    const auto [first, last] = block_rows(b);
    rows_fn(stat_)(in, backward_, first, last, out);
}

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

void skew_from_moments(double* num, const double* m2, size_t count, bool allow_vector) {
    if (allow_vector && has_avx2_fma()) skew_finish_avx2(num, m2, count);
    else skew_finish(num, m2, count);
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
