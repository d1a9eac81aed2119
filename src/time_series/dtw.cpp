#include "time_series/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/pool.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_DTW_WAVEFRONT 1
#endif

namespace qv::time_series {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns lo..hi (inclusive, lo >= 1) of row i under a Sakoe-Chiba band; lo > hi means an empty row.
struct Band {
    size_t lo, hi;
};

Band band_of(size_t i, size_t m, std::optional<uint64_t> r) {
    if (!r) return {1, m};
    const size_t lo = i > *r ? i - *r : 1;
    const size_t hi = (i >= m || *r >= m - i) ? m : i + *r;
    return {lo, hi};
}

bool all_finite(Series s) {
    for (double v : s)
        if (!std::isfinite(v)) return false;
    return true;
}

// Cells [j0, j1) of one row: cost + the smallest of up, left, diagonal. With finite inputs no cell can be NaN,
// so the plain minimum is exact; otherwise a NaN operand loses to any number (fmin) and the cell is NaN only
// when all three are NaN.
template <bool NanSafe>
inline void fill_span(double a, const double* b, const double* prev, double* cur, size_t j0, size_t j1) {
    double left = cur[j0 - 1];
    for (size_t j = j0; j < j1; ++j) {
        double best;
        if constexpr (NanSafe)
            best = std::fmin(std::fmin(prev[j], left), prev[j - 1]);
        else
            best = std::min(std::min(prev[j], prev[j - 1]), left);
        left = std::fabs(a - b[j - 1]) + best;
        cur[j] = left;
    }
}

// Fills columns lo..hi of a row, calling check() before each column that next_due marks (next_due(j) is the first
// due column >= j). Returns false as soon as a check fails.
template <bool NanSafe, class NextDue, class Check>
bool fill_checked(double a, const double* b, const double* prev, double* cur, size_t lo, size_t hi,
                  NextDue&& next_due, Check&& check) {
    size_t j = lo;
    while (j <= hi) {
        size_t due = next_due(j);
        if (due == j) {
            if (!check()) return false;
            due = next_due(j + 1);
        }
        const size_t end = std::min(hi + 1, due);
        fill_span<NanSafe>(a, b, prev, cur, j, end);
        j = end;
    }
    return true;
}

// Unbanded rows of finite series without a time limit, four at a time: the four rows run skewed by one column,
// so their left-neighbour chains are independent and overlap in the pipeline. Each cell gets the same operands
// as in the row-by-row fill (min is exact and, on these non-negative non-NaN cells, order-free), so the cells are
// bit for bit those of the plain recurrence. On return `prev` holds row n (cell 0 = +inf for every row).
void fill_unbanded_finite(Series s1, Series s2, std::vector<double>& prev, std::vector<double>& cur) {
    const size_t n = s1.size(), m = s2.size();
    const double* b = s2.data();
    size_t i = 1;
    if (m >= 4) {
        std::vector<double> t0(m + 1, kInf), t1(m + 1, kInf), t2(m + 1, kInf);
        for (; i + 3 <= n; i += 4) {
            const double a0 = s1[i - 1], a1 = s1[i], a2 = s1[i + 1], a3 = s1[i + 2];
            const double* p = prev.data();
            double* out = cur.data();
            out[0] = kInf;
            double l0 = kInf, l1 = kInf, l2 = kInf, l3 = kInf;
            auto c0 = [&](size_t j) { l0 = std::fabs(a0 - b[j - 1]) + std::min(std::min(p[j], p[j - 1]), l0); t0[j] = l0; };
            auto c1 = [&](size_t j) { l1 = std::fabs(a1 - b[j - 1]) + std::min(std::min(t0[j], t0[j - 1]), l1); t1[j] = l1; };
            auto c2 = [&](size_t j) { l2 = std::fabs(a2 - b[j - 1]) + std::min(std::min(t1[j], t1[j - 1]), l2); t2[j] = l2; };
            auto c3 = [&](size_t j) { l3 = std::fabs(a3 - b[j - 1]) + std::min(std::min(t2[j], t2[j - 1]), l3); out[j] = l3; };
            c0(1);
            c0(2), c1(1);
            c0(3), c1(2), c2(1);
            for (size_t j = 4; j <= m; ++j) {
                c0(j);
                c1(j - 1);
                c2(j - 2);
                c3(j - 3);
            }
            c1(m), c2(m - 1), c3(m - 2);
            c2(m), c3(m - 1);
            c3(m);
            std::swap(prev, cur);
        }
    }
    for (; i <= n; ++i) {
        cur[0] = kInf;
        fill_span<false>(s1[i - 1], b, prev.data(), cur.data(), 1, m + 1);
        std::swap(prev, cur);
    }
}

#ifdef QV_DTW_WAVEFRONT
// Wavefront pass of the two-row variants on finite series without a time limit: a block of W*G rows runs at
// once, row offset r = W*g + l in lane l of vector g, each row skewed by r columns, so step s computes cell
// (i0+1+r, s-r) of every row. Row r's upper neighbours are then row r-1's cells of the step before (the same
// vector shifted one lane up, lane 0 taking the last lane of vector g-1), and no lane waits on another within
// a step; the column series is read reversed, so each vector's costs come from one contiguous load. Each cell gets the operands of
// the row-by-row fill (|a - b| by clearing the sign bit, exact min of non-NaN, non-negative cells in any order),
// so every cell is bit for bit the plain recurrence's. Cells outside the band get cost +inf and so stay +inf;
// column 0 of each row is the caller's border (`col0[i]`). `row0` is row 0 (m + 1 cells). A time limit is read
// about every `check_cells` cells (a whole number of steps) and, when `check_rows`, at the start of every block
// and remaining row; nullopt means it expired (`seen` holds the elapsed time).
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
typedef int64_t M8 __attribute__((vector_size(64)));

template <size_t W, size_t G, bool Banded>
struct Wave {
    using V = std::conditional_t<W == 4, V4, V8>;
    using M = std::conditional_t<W == 4, M4, M8>;
    static constexpr size_t R = W * G;
    V a[G], offset[G], lo[G], hi[G], border[G], v[G], u_old[G];

    static V min(V x, V y) { return x < y ? x : y; }
    static V max(V x, V y) { return x > y ? x : y; }

    // Lane 0 takes the last lane of `x`, lane l lane l-1 of `y`.
    static V shift_in(V y, V x) {
        if constexpr (W == 4)
            return __builtin_shuffle(y, x, M{7, 0, 1, 2});
        else
            return __builtin_shuffle(y, x, M{15, 0, 1, 2, 3, 4, 5, 6});
    }

    // One step of every row of the block; `Force` puts the border into the lanes at column 0.
    template <bool Force>
    [[gnu::always_inline]] inline void step(size_t s, const double* prev, const double* rb, size_t m, double* cur) {
        const V at = V{} + static_cast<double>(s);
        const M abs_mask = M{} + 0x7fffffffffffffffLL;
        V up[G];
        up[0] = shift_in(v[0], V{} + prev[s]);
#pragma GCC unroll 16
        for (size_t g = 1; g < G; ++g) up[g] = shift_in(v[g], v[g - 1]);
#pragma GCC unroll 16
        for (size_t g = 0; g < G; ++g) {
            V b;
            std::memcpy(&b, rb + static_cast<ptrdiff_t>(m + W * g) - static_cast<ptrdiff_t>(s), sizeof b);
            V cost = reinterpret_cast<V>(reinterpret_cast<M>(a[g] - b) & abs_mask);
            const V col = at - offset[g];
            if constexpr (Banded) {
                // Distance outside the band (<= 0 inside, >= 1 outside) scaled to +0 or +inf; cost + 0 is cost.
                const V outside = max(max(lo[g] - col, col - hi[g]), V{});
                cost = cost + outside * 1e308 * 1e308;
            }
            v[g] = cost + min(up[g], min(v[g], u_old[g]));
            if constexpr (Force) v[g] = (col == 0.0) ? border[g] : v[g];
            u_old[g] = up[g];
        }
        // Last row of the block: lane W-1 of vector G-1, column s - (R-1) (left of column 0 lands in the pad).
        cur[static_cast<ptrdiff_t>(s) - static_cast<ptrdiff_t>(R - 1)] = v[G - 1][W - 1];
    }
};

struct WaveLimit {
    const Deadline& dl;
    double* seen;
    size_t check_cells;
    bool check_rows;
};

template <size_t W, size_t G, bool Banded>
[[gnu::always_inline]] inline std::optional<double> wavefront_pass(Series s1, Series s2,
                                                                   std::optional<uint64_t> radius, const double* row0,
                                                                   const double* col0, const WaveLimit& lim) {
    using Block = Wave<W, G, Banded>;
    using V = typename Block::V;
    constexpr size_t R = Block::R, pad = R + 8;
    const size_t n = s1.size(), m = s2.size();
    std::vector<double> buf_a(m + 1 + 2 * pad, kInf), buf_b(m + 1 + 2 * pad, kInf);
    double* prev = buf_a.data() + pad;
    double* cur = buf_b.data() + pad;
    std::copy(row0, row0 + m + 1, prev);
    Band prev_held{1, m}, cur_held{1, 0};  // columns 1..m of each buffer that may hold finite cells

    // The column series reversed, rb[x] = b[m-1-x], with +inf for the lanes off either end.
    std::vector<double> reversed(m + 2 * pad, kInf);
    double* rb = reversed.data() + pad;
    std::reverse_copy(s2.begin(), s2.end(), rb);

    const size_t every = std::max<size_t>(1, lim.check_cells / R);  // steps between clock reads
    Block blk;
    size_t i0 = 0;
    for (; i0 + R <= n; i0 += R) {
        if (lim.check_rows && lim.dl.expired(lim.seen)) return std::nullopt;
        const Band first = band_of(i0 + 1, m, radius), last = band_of(i0 + R, m, radius);
        if (first.lo > first.hi) return kInf;  // bands only move right: every later row is empty
        for (size_t j = cur_held.lo; j <= cur_held.hi; ++j) cur[j] = kInf;
        const size_t s_begin = first.lo == 1 ? 0 : first.lo;
        const size_t s_end = (last.lo <= last.hi ? last.hi : m) + R - 1;
        for (size_t g = 0; g < G; ++g) {
            for (size_t l = 0; l < W; ++l) {
                const size_t r = W * g + l;
                const Band b = band_of(i0 + 1 + r, m, radius);
                blk.a[g][l] = s1[i0 + r];
                blk.offset[g][l] = static_cast<double>(r);
                blk.lo[g][l] = static_cast<double>(b.lo);
                blk.hi[g][l] = static_cast<double>(b.hi);
                blk.border[g][l] = col0[i0 + 1 + r];
            }
            blk.v[g] = V{} + kInf;
            blk.u_old[g] = V{} + kInf;
        }
        // Before step s_begin every lane is left of its band, except the diagonal of row i0+1.
        blk.u_old[0][0] = prev[static_cast<ptrdiff_t>(s_begin) - 1];
        size_t s = s_begin;
        for (; s <= s_end && s < R; ++s) blk.template step<true>(s, prev, rb, m, cur);
        while (s <= s_end) {
            const size_t stop = s_end - s < every ? s_end : s + every - 1;
            for (; s <= stop; ++s) blk.template step<false>(s, prev, rb, m, cur);
            if (lim.dl.expired(lim.seen)) return std::nullopt;
        }
        std::fill(cur - pad, cur, kInf);
        cur[0] = col0[i0 + R];
        cur_held = {s_begin + 1 > R ? s_begin + 1 - R : 1, std::min(m, s_end + 1 - R)};
        std::swap(prev, cur);
        std::swap(prev_held, cur_held);
    }
    for (size_t i = i0 + 1; i <= n; ++i) {
        if (lim.dl.expired(lim.seen)) return std::nullopt;
        std::fill(cur + 1, cur + m + 1, kInf);
        cur[0] = col0[i];
        const Band band = band_of(i, m, radius);
        if (band.lo <= band.hi) fill_span<false>(s1[i - 1], s2.data(), prev, cur, band.lo, band.hi + 1);
        std::swap(prev, cur);
    }
    return prev[m];
}

constexpr size_t kWaveVectors = 4;

__attribute__((target("avx512f,avx512dq"))) std::optional<double> wavefront_avx512(
    Series s1, Series s2, std::optional<uint64_t> radius, const double* row0, const double* col0,
    const WaveLimit& lim) {
    return radius ? wavefront_pass<8, kWaveVectors, true>(s1, s2, radius, row0, col0, lim)
                  : wavefront_pass<8, kWaveVectors, false>(s1, s2, radius, row0, col0, lim);
}

__attribute__((target("avx2"))) std::optional<double> wavefront_avx2(Series s1, Series s2,
                                                                     std::optional<uint64_t> radius,
                                                                     const double* row0, const double* col0,
                                                                     const WaveLimit& lim) {
    return radius ? wavefront_pass<4, kWaveVectors, true>(s1, s2, radius, row0, col0, lim)
                  : wavefront_pass<4, kWaveVectors, false>(s1, s2, radius, row0, col0, lim);
}
#endif

// Outcome of a wavefront pass: not run (no vector unit, too few rows, too narrow a band), expired, or a value.
struct WaveResult {
    bool ran = false;
    bool expired = false;
    double value = 0.0;
};

// The two-row pass on finite series by the widest wavefront this processor runs. A radius bands the pass;
// `row0` is row 0 and `col0[i]` column 0 of row i.
WaveResult wavefront(Series s1, Series s2, std::optional<uint64_t> radius, const double* row0, const double* col0,
                     const Deadline& dl, double* seen, size_t check_cells, bool check_rows) {
#ifdef QV_DTW_WAVEFRONT
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"),
                      avx2 = __builtin_cpu_supports("avx2");
    // A block costs about (band width + its rows) steps, so bands much narrower than a block stay row by row.
    auto fits = [&](size_t rows) { return s1.size() >= rows && (!radius || *radius >= rows / 2 + 4); };
    const WaveLimit lim{dl, seen, check_cells, check_rows};
    std::optional<double> d;
    if (s2.empty()) return {};
    if (avx512 && fits(8 * kWaveVectors))
        d = wavefront_avx512(s1, s2, radius, row0, col0, lim);
    else if (avx2 && fits(4 * kWaveVectors))
        d = wavefront_avx2(s1, s2, radius, row0, col0, lim);
    else
        return {};
    return d ? WaveResult{true, false, *d} : WaveResult{true, true, 0.0};
#else
    return {};
#endif
}

// First column >= j whose cell number (i*m + j) is a multiple of `every`.
inline size_t next_multiple(size_t i, size_t m, size_t j, size_t every) {
    const size_t rem = ((i % every) * (m % every) + j % every) % every;
    return j + (every - rem) % every;
}

// Cells outside the band of a row are +inf. A row buffer still holds the band of the row two before; bands only
// move right, so the stale cells are those of the old band left of the new one (all of it once the band has
// left the table).
inline void clear_stale(double* cur, Band held, Band now) {
    const size_t last = std::min(held.hi, now.lo - 1);
    for (size_t j = held.lo; j <= last; ++j) cur[j] = kInf;
}

template <bool NanSafe>
DtwOutcome full_table_pass(Series s1, Series s2, std::optional<uint64_t> radius, const Deadline& dl) {
    // The recurrence only ever reads the row above, so two rows give exactly the full table's last cell.
    const size_t n = s1.size(), m = s2.size();
    std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
    prev[0] = 0.0;
    Band prev_held{1, 0}, cur_held{1, 0};  // band written last into each buffer
    double seen = 0.0;
    auto timeout = [&] { return DtwOutcome{0.0, TimeoutError{kDtwTimeout, seen}}; };
    if (dl.expired(&seen)) return timeout();
    if (!NanSafe && !radius && !dl.active()) {
        fill_unbanded_finite(s1, s2, prev, cur);
        return {prev[m], std::nullopt};
    }
    for (size_t i = 1; i <= n; ++i) {
        if (dl.expired(&seen)) return timeout();
        cur[0] = kInf;
        const Band band = band_of(i, m, radius);
        clear_stale(cur.data(), cur_held, band);
        cur_held = band;
        const double a = s1[i - 1];
        if (!dl.active()) {
            if (band.lo <= band.hi) fill_span<NanSafe>(a, s2.data(), prev.data(), cur.data(), band.lo, band.hi + 1);
        } else {
            // The clock is read at every cell whose number is a multiple of 100, in the band or not.
            auto due = [&](size_t j) { return next_multiple(i, m, j, 100); };
            if (due(1) < std::min(band.lo, m + 1) && dl.expired(&seen)) return timeout();
            if (band.lo <= band.hi &&
                !fill_checked<NanSafe>(a, s2.data(), prev.data(), cur.data(), band.lo, band.hi, due,
                                       [&] { return !dl.expired(&seen); }))
                return timeout();
            if (due(std::max(band.lo, band.hi + 1)) <= m && dl.expired(&seen)) return timeout();
        }
        std::swap(prev, cur);
        std::swap(prev_held, cur_held);
    }
    if (dl.expired(&seen)) return timeout();
    return {prev[m], std::nullopt};
}

template <bool NanSafe>
DtwOutcome rolling_pass(Series s1, Series s2, std::optional<uint64_t> radius, const Deadline& dl) {
    const size_t n = s1.size(), m = s2.size();
    std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
    prev[0] = 0.0;
    const bool banded = radius.has_value();
    const uint64_t r = radius.value_or(0);
    Band prev_held{1, 0}, cur_held{1, 0};
    if (banded && r >= 1) {
        prev_held = {1, static_cast<size_t>(std::min<uint64_t>(m, r))};
        // Border sums along the first row: a path entering row 1 from the left costs what it would along s2.
        double sum = 0.0;
        for (size_t j = 1; j <= m && j <= r; ++j) {
            sum += std::fabs(s1[0] - s2[j - 1]);
            prev[j] = sum;
        }
    }
    double seen = 0.0;
    auto timeout = [&] { return DtwOutcome{0.0, TimeoutError{kFastDtwTimeout, seen}}; };
    if (dl.expired(&seen)) return timeout();
    if (!NanSafe) {
        std::vector<double> col0(n + 1, kInf);
        double sum = 0.0;
        for (size_t i = 1; banded && m > 0 && i <= n && i <= r; ++i) {
            sum += std::fabs(s1[i - 1] - s2[0]);
            col0[i] = sum;
        }
        const WaveResult w = wavefront(s1, s2, radius, prev.data(), col0.data(), dl, &seen, 500, true);
        if (w.ran) {
            if (w.expired || dl.expired(&seen)) return timeout();
            return {w.value, std::nullopt};
        }
    }
    if (!NanSafe && !banded && !dl.active()) {
        fill_unbanded_finite(s1, s2, prev, cur);
        return {prev[m], std::nullopt};
    }
    double column0 = 0.0;  // running sum of |s1[k] - s2[0]| for the banded border
    for (size_t i = 1; i <= n; ++i) {
        if (dl.expired(&seen)) return timeout();
        if (banded && i <= r && m > 0) {
            column0 += std::fabs(s1[i - 1] - s2[0]);
            cur[0] = column0;
        } else {
            cur[0] = kInf;
        }
        const Band band = band_of(i, m, radius);
        clear_stale(cur.data(), cur_held, band);
        cur_held = band;
        const double a = s1[i - 1];
        if (band.lo <= band.hi) {
            if (!dl.active()) {
                fill_span<NanSafe>(a, s2.data(), prev.data(), cur.data(), band.lo, band.hi + 1);
            } else if (!fill_checked<NanSafe>(
                           a, s2.data(), prev.data(), cur.data(), band.lo, band.hi,
                           [&](size_t j) { return next_multiple(i, m, j, 500); },
                           [&] { return !dl.expired(&seen); })) {
                return timeout();
            }
        }
        std::swap(prev, cur);
        std::swap(prev_held, cur_held);
    }
    if (dl.expired(&seen)) return timeout();
    return {prev[m], std::nullopt};
}

bool needs_nan_safe(Series a, Series b) { return !(all_finite(a) && all_finite(b)); }

}  // namespace

DtwOutcome compute_dtw(Series s1, Series s2, std::optional<uint64_t> radius, const Deadline& deadline) {
    return needs_nan_safe(s1, s2) ? rolling_pass<true>(s1, s2, radius, deadline)
                                  : rolling_pass<false>(s1, s2, radius, deadline);
}

DtwOutcome dtw_distance(Series s1, Series s2, std::optional<uint64_t> radius, std::optional<double> timeout) {
    Deadline dl{Stopwatch{}, timeout};
    return needs_nan_safe(s1, s2) ? full_table_pass<true>(s1, s2, radius, dl)
                                  : full_table_pass<false>(s1, s2, radius, dl);
}

DtwOutcome fast_dtw_distance(Series s1, Series s2, std::optional<uint64_t> radius, std::optional<double> timeout) {
    Deadline dl{Stopwatch{}, timeout};
    if (s1.empty() || s2.empty()) return {kNaN, std::nullopt};
    DtwOutcome out = compute_dtw(s1, s2, radius, dl);
    if (!radius || !out.ok()) return out;
    const uint64_t longest = std::max(s1.size(), s2.size());
    uint64_t last = *radius;
    for (uint64_t candidate : {longest / 4, longest / 2, longest}) {
        if (!std::isinf(out.value)) break;
        if (candidate <= last) continue;
        last = candidate;
        out = compute_dtw(s1, s2, candidate, dl);
        if (!out.ok()) return out;
    }
    return out;
}

namespace {

template <bool NanSafe>
DtwOutcome super_pass(Series a, Series b, const SuperDtwOptions& opt, const Deadline& dl) {
    const size_t p = a.size(), q = b.size();
    const uint64_t r = opt.radius.value_or(q);
    std::vector<double> prev(q + 1, kInf), cur(q + 1, kInf);
    prev[0] = 0.0;
    Band prev_held{1, 0}, cur_held{1, 0};
    double seen = 0.0;
    auto timeout = [&] { return DtwOutcome{0.0, TimeoutError{kSuperDtwTimeout, seen}}; };
    if (dl.expired(&seen)) return timeout();
    const std::optional<double> threshold = opt.early_termination_threshold;
    if (!NanSafe && !threshold) {
        const std::vector<double> col0(p + 1, kInf);
        const WaveResult w = wavefront(a, b, opt.radius, prev.data(), col0.data(), dl, &seen, 1000, false);
        if (w.ran) {
            if (w.expired) return timeout();
            if (dl.active()) {
                uint64_t cells = 0;
                for (size_t i = 1; i <= p; ++i) {
                    const Band band = band_of(i, q, r);
                    if (band.lo <= band.hi) cells += band.hi - band.lo + 1;
                }
                if ((cells + 1) % 1000 == 0 && dl.expired(&seen)) return timeout();
            }
            return {w.value, std::nullopt};
        }
    }
    if (!NanSafe && !opt.radius && !threshold && !dl.active()) {
        fill_unbanded_finite(a, b, prev, cur);
        return {prev[q], std::nullopt};
    }
    uint64_t cells = 0;  // band cells computed so far; the clock is read before every 1000th
    for (size_t i = 1; i <= p; ++i) {
        cur[0] = kInf;
        const Band band = band_of(i, q, r);
        clear_stale(cur.data(), cur_held, band);
        cur_held = band;
        if (band.lo <= band.hi) {
            if (!dl.active()) {
                fill_span<NanSafe>(a[i - 1], b.data(), prev.data(), cur.data(), band.lo, band.hi + 1);
            } else {
                const uint64_t base = cells;
                auto due = [&](size_t j) {
                    const uint64_t number = base + (j - band.lo) + 1;
                    return j + static_cast<size_t>((1000 - number % 1000) % 1000);
                };
                if (!fill_checked<NanSafe>(a[i - 1], b.data(), prev.data(), cur.data(), band.lo, band.hi, due,
                                           [&] { return !dl.expired(&seen); }))
                    return timeout();
            }
            cells += band.hi - band.lo + 1;
        }
        if (threshold) {
            double row_min = kInf;
            for (size_t j = band.lo; j <= band.hi; ++j)
                if (cur[j] < row_min) row_min = cur[j];
            if (row_min > *threshold) return {kInf, std::nullopt};
        }
        std::swap(prev, cur);
        std::swap(prev_held, cur_held);
    }
    if ((cells + 1) % 1000 == 0 && dl.expired(&seen)) return timeout();
    return {prev[q], std::nullopt};
}

}  // namespace

DtwOutcome super_dtw_distance(Series s1, Series s2, const SuperDtwOptions& opt) {
    Deadline dl{Stopwatch{}, opt.timeout};
    if (s1.empty() || s2.empty()) return {0.0, std::nullopt};
    Series a = s1, b = s2;
    if (a.size() > b.size()) std::swap(a, b);
    if (opt.lower_bound_pruning && opt.early_termination_threshold) {
        const double lb = std::fabs(a.front() - b.front()) + std::fabs(a.back() - b.back());
        if (lb > *opt.early_termination_threshold) return {kInf, std::nullopt};
    }
    return needs_nan_safe(a, b) ? super_pass<true>(a, b, opt, dl) : super_pass<false>(a, b, opt, dl);
}

// ---------------------------------------------------------------- rolling DTW

namespace {

constexpr double kNanosPerMinute = 60'000'000'000.0;
constexpr size_t kRollingThreads = 10;
constexpr double kRollingWindowLimit = 1.0;

// z-scores with the population deviation; empty when the variance is not positive (or NaN).
bool standardise_window(std::vector<double>& v) {
    const double count = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / count;
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double var = ss / count;
    if (!(var > 0.0)) return false;
    const double sd = std::sqrt(var);
    for (double& x : v) x = (x - mean) / sd;
    return true;
}

}  // namespace

Result<std::vector<double>> rolling_dtw_distance(View1<double> son, View1<double> dragon, View1<double> exchtime,
                                                 double minute_back) {
    if (son.size != exchtime.size) return value_error(kRollingLengthMismatch);
    const size_t n = son.size, L = dragon.size;

    std::vector<double> tmpl(L);
    {
        double sum = 0.0;
        for (size_t i = 0; i < L; ++i) sum += dragon[i];
        const double mean = sum / static_cast<double>(L);
        double ss = 0.0;
        for (size_t i = 0; i < L; ++i) ss += (dragon[i] - mean) * (dragon[i] - mean);
        const double sd = std::sqrt(ss / static_cast<double>(L));
        for (size_t i = 0; i < L; ++i) tmpl[i] = (dragon[i] - mean) / sd;
    }
    std::vector<double> out(n, kNaN);
    if (n == 0) return out;

    std::vector<double> values(n), times(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = son[i];
        times[i] = exchtime[i];
    }
    // Ascending times without NaN make every window a contiguous run ending at its row.
    bool sorted = true;
    for (size_t i = 0; i < n && sorted; ++i)
        if (std::isnan(times[i]) || (i > 0 && times[i] < times[i - 1])) sorted = false;
    const double w = minute_back * kNanosPerMinute;

    QV_ASSIGN_OR_RETURN(auto arena, qv::pool::private_arena(kRollingThreads));
    arena.parallel_for(0, n, [&](size_t k) {
        if (tmpl.size() < 2) return;
        const double t = times[k];
        const double lower = t - w;
        std::vector<double> window;
        if (sorted) {
            // First row whose time is above t - w (none for a NaN bound); every row up to k is at or below t.
            const auto first = std::upper_bound(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                                lower) - times.begin();
            window.assign(values.begin() + first, values.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        } else {
            for (size_t i = 0; i <= k; ++i)
                if (lower < times[i] && times[i] <= t) window.push_back(values[i]);
        }
        if (window.size() < 2 || !standardise_window(window)) return;
        DtwOutcome d = fast_dtw_distance(window, tmpl, std::nullopt, kRollingWindowLimit);
        if (d.ok()) out[k] = d.value;
    }, 1);
    return out;
}

}  // namespace qv::time_series
