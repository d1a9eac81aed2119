#include "statistics/pairwise_pearson.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qv::statistics::pearson {

// The lane helpers are inlined into the kernels; their by-value vector ABI never shows.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four lanes of doubles; each lane is one pair, and every lane keeps its own sums in row order, so
// packing pairs into lanes changes no result. Built for AVX2 where the processor has it.
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QV_LANE_CLONES
#endif

inline v4d load4(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline v4d splat(double x) { return v4d{x, x, x, x}; }
inline v4d keep(const v4d& v, const v4l& m) { return (v4d)((v4l)v & m); }
inline v4d select(const v4l& m, const v4d& a, const v4d& b) { return (v4d)(((v4l)a & m) | ((v4l)b & ~m)); }

constexpr long long kNoBlock = std::numeric_limits<long long>::max();

// Column x (stride 4 in the packed matrix) against the four columns of one group, over the rows where
// both have a value. Pass 1 takes the means of each pair over its shared rows, pass 2 the deviation sums,
// cut per lane into blocks of `limit` shared rows whose sums start at zero.
template <bool Kahan, bool Blocked>
QV_LANE_CLONES void masked_kernel(const double* x, const double* group, size_t rows, const long long* limit,
                                  Sums* out) {
    const v4d zero = splat(0.0);
    v4d sx = zero, sy = zero, cx = zero, cy = zero;
    v4l k = v4l{0, 0, 0, 0};
    for (size_t r = 0; r < rows; ++r) {
        double xv = x[4 * r];
        v4d y = load4(group + 4 * r);
        v4l m = (v4l)(y == y) & (xv == xv ? -1LL : 0LL);
        k -= m;
        v4d xs = splat(xv);
        if constexpr (Kahan) {
            v4d ax = xs - cx, tx = sx + ax;
            v4d ay = y - cy, ty = sy + ay;
            cx = select(m, (tx - sx) - ax, cx);
            cy = select(m, (ty - sy) - ay, cy);
            sx = select(m, tx, sx);
            sy = select(m, ty, sy);
        } else {
            // Adding +0.0 for a row the pair does not share leaves a row-order sum unchanged.
            sx += keep(xs, m);
            sy += keep(y, m);
        }
    }
    v4d kd = v4d{(double)k[0], (double)k[1], (double)k[2], (double)k[3]};
    v4d mx = sx / kd, my = sy / kd;

    v4d bxx = zero, byy = zero, bxy = zero, txx = zero, tyy = zero, txy = zero;
    v4l cnt = v4l{0, 0, 0, 0};
    const v4l lim = v4l{limit[0], limit[1], limit[2], limit[3]};
    const auto step = [&](size_t r) {
        double xv = x[4 * r];
        v4d y = load4(group + 4 * r);
        v4l m = (v4l)(y == y) & (xv == xv ? -1LL : 0LL);
        v4d dx = splat(xv) - mx, dy = y - my;
        bxx += keep(dx * dx, m);
        byy += keep(dy * dy, m);
        bxy += keep(dx * dy, m);
        if constexpr (Blocked) cnt -= m;
    };
    if constexpr (!Blocked) {
        for (size_t r = 0; r < rows; ++r) step(r);
    } else {
        // A lane's count grows by at most one per row, so no block can close during the next
        // min(limit - count) - 1 rows: only the row after them needs the closing test.
        size_t r = 0;
        while (r < rows) {
            v4l left = lim - cnt;
            long long d = std::min(std::min(left[0], left[1]), std::min(left[2], left[3]));
            size_t stop = std::min<size_t>(rows, r + static_cast<size_t>(d - 1));
            for (; r < stop; ++r) step(r);
            if (r == rows) break;
            step(r++);
            v4l full = (v4l)(cnt == lim);
            txx += keep(bxx, full);
            tyy += keep(byy, full);
            txy += keep(bxy, full);
            bxx = keep(bxx, ~full);
            byy = keep(byy, ~full);
            bxy = keep(bxy, ~full);
            cnt &= ~full;
        }
    }
    txx += bxx;
    tyy += byy;
    txy += bxy;
    for (int l = 0; l < 4; ++l) out[l] = Sums{kd[l], txx[l], tyy[l], txy[l]};
}

// The same sums for two columns x0, x1 (stride 4) against the eight columns of two groups ya, yb: sixteen
// pairs, one per lane, each lane the exact sequence of masked_kernel. Sixteen independent chains keep
// the adders busy where four could not, and the rows of the two groups are read once for both columns.
typedef long long v8l __attribute__((vector_size(64)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QV_WIDE_CLONES
#endif

template <bool Kahan, bool Blocked>
QV_WIDE_CLONES void masked_kernel_wide(const double* x0, const double* x1, const double* ya, const double* yb,
                                       size_t rows, const long long* limit, Sums* out) {
    typedef double w8 __attribute__((vector_size(64)));
    const auto row8 = [&](size_t r) __attribute__((always_inline)) {
        // Two 32-byte loads joined in registers (a 64-byte reload of two stores would stall).
        return (w8)__builtin_shufflevector(load4(ya + 4 * r), load4(yb + 4 * r), 0, 1, 2, 3, 4, 5, 6, 7);
    };
    const auto keep8 = [](const w8& v, const v8l& m) __attribute__((always_inline)) { return (w8)((v8l)v & m); };
    const auto sel8 = [](const v8l& m, const w8& a, const w8& b) __attribute__((always_inline)) { return (w8)(((v8l)a & m) | ((v8l)b & ~m)); };
    // One times the scalar: a single broadcasting multiply (an element-wise build compiles to eight
    // masked loads), and exact for every value, -0.0 and NaN included.
    const w8 ones = w8{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const auto bcast = [&](double v) __attribute__((always_inline)) { return ones * v; };
    const w8 zero = bcast(0.0);
    const v8l none = v8l{0, 0, 0, 0, 0, 0, 0, 0};
    w8 sx0 = zero, sy0 = zero, cx0 = zero, cy0 = zero, sx1 = zero, sy1 = zero, cx1 = zero, cy1 = zero;
    v8l k0 = none, k1 = none;
    for (size_t r = 0; r < rows; ++r) {
        const w8 y = row8(r);
        const v8l ym = (v8l)(y == y);
        // The x values are broadcast first, so their NaN test is one vector compare.
        const w8 xs0 = bcast(x0[4 * r]), xs1 = bcast(x1[4 * r]);
        const v8l m0 = ym & (v8l)(xs0 == xs0), m1 = ym & (v8l)(xs1 == xs1);
        k0 -= m0;
        k1 -= m1;
        if constexpr (Kahan) {
            w8 ax = xs0 - cx0, tx = sx0 + ax, ay = y - cy0, ty = sy0 + ay;
            cx0 = sel8(m0, (tx - sx0) - ax, cx0);
            cy0 = sel8(m0, (ty - sy0) - ay, cy0);
            sx0 = sel8(m0, tx, sx0);
            sy0 = sel8(m0, ty, sy0);
            ax = xs1 - cx1, tx = sx1 + ax, ay = y - cy1, ty = sy1 + ay;
            cx1 = sel8(m1, (tx - sx1) - ax, cx1);
            cy1 = sel8(m1, (ty - sy1) - ay, cy1);
            sx1 = sel8(m1, tx, sx1);
            sy1 = sel8(m1, ty, sy1);
        } else {
            sx0 += keep8(xs0, m0);
            sy0 += keep8(y, m0);
            sx1 += keep8(xs1, m1);
            sy1 += keep8(y, m1);
        }
    }
    w8 kd0, kd1;
    for (int l = 0; l < 8; ++l) {
        kd0[l] = (double)k0[l];
        kd1[l] = (double)k1[l];
    }
    const w8 mx0 = sx0 / kd0, my0 = sy0 / kd0, mx1 = sx1 / kd1, my1 = sy1 / kd1;

    w8 bxx0 = zero, byy0 = zero, bxy0 = zero, txx0 = zero, tyy0 = zero, txy0 = zero;
    w8 bxx1 = zero, byy1 = zero, bxy1 = zero, txx1 = zero, tyy1 = zero, txy1 = zero;
    v8l cnt0 = none, cnt1 = none, lim0, lim1;
    for (int l = 0; l < 8; ++l) {
        lim0[l] = limit[l];
        lim1[l] = limit[8 + l];
    }
    const auto step = [&](size_t r) __attribute__((always_inline)) {
        const w8 y = row8(r);
        const v8l ym = (v8l)(y == y);
        const w8 xs0 = bcast(x0[4 * r]), xs1 = bcast(x1[4 * r]);
        const v8l m0 = ym & (v8l)(xs0 == xs0), m1 = ym & (v8l)(xs1 == xs1);
        const w8 dx0 = xs0 - mx0, dy0 = y - my0, dx1 = xs1 - mx1, dy1 = y - my1;
        bxx0 += keep8(dx0 * dx0, m0);
        byy0 += keep8(dy0 * dy0, m0);
        bxy0 += keep8(dx0 * dy0, m0);
        bxx1 += keep8(dx1 * dx1, m1);
        byy1 += keep8(dy1 * dy1, m1);
        bxy1 += keep8(dx1 * dy1, m1);
        if constexpr (Blocked) {
            cnt0 -= m0;
            cnt1 -= m1;
        }
    };
    if constexpr (!Blocked) {
        for (size_t r = 0; r < rows; ++r) step(r);
    } else {
        size_t r = 0;
        while (r < rows) {
            // Sixteen lanes close their blocks at scattered rows: the least distance to a closing is
            // taken in registers, as it is needed every few rows.
            const v8l left0 = lim0 - cnt0, left1 = lim1 - cnt1;
            v8l m = left0 < left1 ? left0 : left1;
            v8l t = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
            m = m < t ? m : t;
            t = __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5);
            m = m < t ? m : t;
            t = __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6);
            m = m < t ? m : t;
            const long long d = m[0];
            const size_t stop = std::min<size_t>(rows, r + static_cast<size_t>(d - 1));
            for (; r < stop; ++r) step(r);
            if (r == rows) break;
            step(r++);
            const v8l full0 = (v8l)(cnt0 == lim0), full1 = (v8l)(cnt1 == lim1);
            txx0 += keep8(bxx0, full0);
            tyy0 += keep8(byy0, full0);
            txy0 += keep8(bxy0, full0);
            bxx0 = keep8(bxx0, ~full0);
            byy0 = keep8(byy0, ~full0);
            bxy0 = keep8(bxy0, ~full0);
            cnt0 &= ~full0;
            txx1 += keep8(bxx1, full1);
            tyy1 += keep8(byy1, full1);
            txy1 += keep8(bxy1, full1);
            bxx1 = keep8(bxx1, ~full1);
            byy1 = keep8(byy1, ~full1);
            bxy1 = keep8(bxy1, ~full1);
            cnt1 &= ~full1;
        }
    }
    txx0 += bxx0;
    tyy0 += byy0;
    txy0 += bxy0;
    txx1 += bxx1;
    tyy1 += byy1;
    txy1 += bxy1;
    for (int l = 0; l < 8; ++l) {
        out[l] = Sums{kd0[l], txx0[l], tyy0[l], txy0[l]};
        out[8 + l] = Sums{kd1[l], txx1[l], tyy1[l], txy1[l]};
    }
}

// Tiles of eight columns by eight: each lane of an 8-wide vector is one column j, and eight i columns
// are broadcast against it, in two halves of four so that the accumulators stay in registers.
typedef double v8d __attribute__((vector_size(64)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_TILE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QV_TILE_CLONES
#endif

inline v8d load8(const double* p) {
    v8d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(double* p, const v8d& v) { std::memcpy(p, &v, sizeof v); }
inline v8d splat8(double x) { return v8d{x, x, x, x, x, x, x, x}; }

// Deviation cross sums of the eight columns of wide group a against the eight of wide group b over the
// rows [r0, r1), every row shared. Blocks of `block` rows start at row 0; `part` carries the open
// block's sums across calls and `total` the closed blocks', so a pair's sums are the same however its
// rows are cut into calls. Both hold 64 values, index 8 * la + lb.
QV_TILE_CLONES void tile_kernel(const double* a, const double* b, size_t r0, size_t r1, size_t rows, size_t block,
                                double* total, double* part) {
    for (size_t h = 0; h < 2; ++h) {
        double* ph = part + 32 * h;
        double* th = total + 32 * h;
        v8d k0 = load8(ph), k1 = load8(ph + 8), k2 = load8(ph + 16), k3 = load8(ph + 24);
        size_t r = r0;
        while (r < r1) {
            const size_t next = std::min(r1, (r / block + 1) * block);
            for (; r < next; ++r) {
                v8d y = load8(b + 8 * r);
                const double* xa = a + 8 * r + 4 * h;
                k0 += xa[0] * y;
                k1 += xa[1] * y;
                k2 += xa[2] * y;
                k3 += xa[3] * y;
            }
            if (r % block == 0 || r == rows) {
                store8(th, load8(th) + k0);
                store8(th + 8, load8(th + 8) + k1);
                store8(th + 16, load8(th + 16) + k2);
                store8(th + 24, load8(th + 24) + k3);
                k0 = k1 = k2 = k3 = splat8(0.0);
            }
        }
        store8(ph, k0);
        store8(ph + 8, k1);
        store8(ph + 16, k2);
        store8(ph + 24, k3);
    }
}

}  // namespace

void LaneMatrix::resize(size_t r, size_t c) {
    rows = r;
    cols = c;
    groups = (c + 3) / 4;
    data.resize(groups * rows * 4);
}

void LaneMatrix::pack_groups(const View2<double>& m, size_t row_begin, size_t g_begin, size_t g_end) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row by row across the groups, so a row-major input is read along its rows.
    for (size_t r = 0; r < rows; ++r) {
        for (size_t g = g_begin; g < g_end; ++g) {
            double* dst = data.data() + (g * rows + r) * 4;
            const size_t c0 = 4 * g;
            if (c0 + 4 <= cols) {
                for (size_t l = 0; l < 4; ++l) dst[l] = m(row_begin + r, c0 + l);
            } else {
                for (size_t l = 0; l < 4; ++l) dst[l] = c0 + l < cols ? m(row_begin + r, c0 + l) : nan;
            }
        }
    }
}

void LaneMatrix::pack(const View2<double>& m, size_t row_begin, size_t row_end) {
    resize(row_end - row_begin, m.cols);
    pack_groups(m, row_begin, 0, groups);
}

void PairSums::prepare_begin(const LaneMatrix& x, const std::vector<uint8_t>& complete, Rule rule) {
    x_ = &x;
    complete_ = &complete;
    rule_ = rule;
    group_complete_.assign(x.groups, 0);
    dev_.resize(((x.groups + 1) / 2) * x.rows * 8);
    mean_.assign(x.cols, 0.0);
    sxx_.assign(x.cols, 0.0);
}

void PairSums::prepare_groups(size_t g_begin, size_t g_end) {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    const size_t block = rule_.complete_block == 0 ? std::max<size_t>(rows, 1) : rule_.complete_block;
    const v4d zero = splat(0.0);
    for (size_t g = g_begin; g < g_end; ++g) {
        size_t c0 = 4 * g, lanes = std::min<size_t>(4, x.cols - c0);
        bool all = true;
        v4l keep_lane = v4l{0, 0, 0, 0};
        for (size_t l = 0; l < lanes; ++l) {
            all = all && (*complete_)[c0 + l];
            if ((*complete_)[c0 + l]) keep_lane[l] = -1;
        }
        group_complete_[g] = all;
        const double* src = x.group(g);
        // The four lanes are summed side by side; each lane keeps its own row order.
        v4d sum = zero, comp = zero;
        for (size_t r = 0; r < rows; ++r) {
            v4d v = load4(src + 4 * r);
            if (rule_.mean == MeanSum::Kahan) {
                v4d y = v - comp, t = sum + y;
                comp = (t - sum) - y;
                sum = t;
            } else {
                sum += v;
            }
        }
        const v4d mean = sum / splat(static_cast<double>(rows));
        // Deviations go to the wide group g / 2, lanes 4 * (g % 2) ... + 3; incomplete lanes hold zeros.
        double* dst = dev_.data() + (g / 2) * rows * 8 + 4 * (g % 2);
        v4d total = zero;
        for (size_t b0 = 0; b0 < rows; b0 += block) {
            const size_t b1 = std::min(rows, b0 + block);
            v4d part = zero;
            for (size_t r = b0; r < b1; ++r) {
                v4d d = keep(load4(src + 4 * r) - mean, keep_lane);
                std::memcpy(dst + 8 * r, &d, sizeof d);
                part += d * d;
            }
            total += part;
        }
        for (size_t l = 0; l < lanes; ++l) {
            if (!(*complete_)[c0 + l]) continue;
            mean_[c0 + l] = mean[l];
            sxx_[c0 + l] = total[l];
        }
        // The partner half of a last, odd group holds no columns: zero deviations.
        if (g + 1 == x.groups && g % 2 == 0) {
            double* pad = dev_.data() + (g / 2) * rows * 8 + 4;
            for (size_t r = 0; r < rows; ++r) std::memcpy(pad + 8 * r, &zero, sizeof zero);
        }
    }
}

void PairSums::prepare(const LaneMatrix& x, const std::vector<uint8_t>& complete, Rule rule) {
    prepare_begin(x, complete, rule);
    prepare_groups(0, x.groups);
}

bool PairSums::wide_complete(size_t w) const {
    const size_t g = 2 * w;
    return group_complete_[g] && (g + 1 >= group_complete_.size() || group_complete_[g + 1]);
}

void PairSums::group_block(size_t gi0, size_t gi1, size_t gj0, size_t gj1,
                           const std::function<void(size_t, size_t, Sums (&)[4][4])>& sink) const {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    const size_t groups = x.groups;
    gi1 = std::min(gi1, groups);
    gj1 = std::min(gj1, groups);
    // Pairs of complete columns go through 8 x 8 tiles a few hundred rows at a time, so the deviations of
    // the block's columns stay in cache while every tile of the block uses them.
    std::vector<Tile> tiles;
    if (gi0 % 2 == 0 && gj0 % 2 == 0) {
        for (size_t wi = gi0 / 2; 2 * wi < gi1; ++wi)
            for (size_t wj = std::max(wi, gj0 / 2); 2 * wj < gj1; ++wj)
                if (wide_complete(wi) && wide_complete(wj)) tiles.push_back(Tile{wi, wj});
    }
    const size_t block = rule_.complete_block == 0 ? std::max<size_t>(rows, 1) : rule_.complete_block;
    constexpr size_t kChunk = 512;
    for (size_t r0 = 0; r0 < rows; r0 += kChunk) {
        const size_t r1 = std::min(rows, r0 + kChunk);
        for (Tile& t : tiles)
            tile_kernel(dev_.data() + t.wi * rows * 8, dev_.data() + t.wj * rows * 8, r0, r1, rows, block, t.total,
                        t.part);
    }
    const auto covered = [&](size_t gi, size_t gj) {
        return gi0 % 2 == 0 && gj0 % 2 == 0 && wide_complete(gi / 2) && wide_complete(gj / 2);
    };
    Sums out[4][4];
    for (const Tile& t : tiles) {
        for (size_t hi = 0; hi < 2; ++hi) {
            for (size_t hj = 0; hj < 2; ++hj) {
                const size_t gi = 2 * t.wi + hi, gj = 2 * t.wj + hj;
                if (gi >= gi1 || gj >= gj1 || gi < gi0 || gj < gj0 || gi > gj) continue;
                for (size_t a = 0; a < 4; ++a) {
                    size_t i = 4 * gi + a;
                    for (size_t b = 0; b < 4; ++b) {
                        size_t j = 4 * gj + b;
                        out[a][b] = Sums{static_cast<double>(rows), i < x.cols ? sxx_[i] : 0.0,
                                         j < x.cols ? sxx_[j] : 0.0, t.total[8 * (4 * hi + a) + 4 * hj + b]};
                    }
                }
                sink(gi, gj, out);
            }
        }
    }
    Sums wide[4][8];
    for (size_t gi = gi0; gi < gi1; ++gi)
        for (size_t gj = std::max(gi, gj0); gj < gj1; ++gj) {
            if (covered(gi, gj)) continue;
            if (gj + 1 < gj1 && !covered(gi, gj + 1)) {
                group_pair_wide(gi, gj, wide);
                for (size_t h = 0; h < 2; ++h) {
                    for (size_t a = 0; a < 4; ++a)
                        for (size_t b = 0; b < 4; ++b) out[a][b] = wide[a][4 * h + b];
                    sink(gi, gj + h, out);
                }
                ++gj;
                continue;
            }
            group_pair(gi, gj, out);
            sink(gi, gj, out);
        }
}

void PairSums::group_pair_wide(size_t gi, size_t gj, Sums out[4][8]) const {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    const auto as_limit = [](size_t block) { return block == 0 ? kNoBlock : static_cast<long long>(block); };
    // Two columns of group gi at a time against the eight columns of groups gj and gj + 1.
    for (size_t a = 0; a < 4; a += 2) {
        long long limit[16];
        bool blocked = false;
        for (size_t h = 0; h < 2; ++h) {
            const size_t i = 4 * gi + a + h;
            for (size_t b = 0; b < 8; ++b) {
                const size_t j = 4 * gj + b;
                const bool both = i < x.cols && j < x.cols && (*complete_)[i] && (*complete_)[j];
                long long lim = as_limit(both ? rule_.complete_block : rule_.partial_block);
                if (lim >= static_cast<long long>(rows)) lim = kNoBlock;
                limit[8 * h + b] = lim;
                blocked = blocked || lim != kNoBlock;
            }
        }
        const double* x0 = x.group(gi) + a;
        const double* x1 = x0 + 1;
        Sums res[16];
        if (rule_.mean == MeanSum::Kahan) {
            if (blocked) masked_kernel_wide<true, true>(x0, x1, x.group(gj), x.group(gj + 1), rows, limit, res);
            else masked_kernel_wide<true, false>(x0, x1, x.group(gj), x.group(gj + 1), rows, limit, res);
        } else {
            if (blocked) masked_kernel_wide<false, true>(x0, x1, x.group(gj), x.group(gj + 1), rows, limit, res);
            else masked_kernel_wide<false, false>(x0, x1, x.group(gj), x.group(gj + 1), rows, limit, res);
        }
        for (size_t h = 0; h < 2; ++h) {
            for (size_t b = 0; b < 8; ++b) out[a + h][b] = 4 * gi + a + h < x.cols ? res[8 * h + b] : Sums{};
        }
    }
}

void PairSums::group_pair(size_t gi, size_t gj, Sums out[4][4]) const {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    const auto as_limit = [](size_t block) { return block == 0 ? kNoBlock : static_cast<long long>(block); };
    const double* group = x.group(gj);
    for (size_t a = 0; a < 4; ++a) {
        size_t i = 4 * gi + a;
        if (i >= x.cols) {
            for (size_t b = 0; b < 4; ++b) out[a][b] = Sums{};
            continue;
        }
        long long limit[4];
        bool blocked = false;
        for (size_t b = 0; b < 4; ++b) {
            size_t j = 4 * gj + b;
            bool both = j < x.cols && (*complete_)[i] && (*complete_)[j];
            limit[b] = as_limit(both ? rule_.complete_block : rule_.partial_block);
            // A block at least as long as the column never closes before the end.
            if (limit[b] >= static_cast<long long>(rows)) limit[b] = kNoBlock;
            blocked = blocked || limit[b] != kNoBlock;
        }
        const double* xi = x.group(gi) + a;
        if (rule_.mean == MeanSum::Kahan) {
            if (blocked) masked_kernel<true, true>(xi, group, rows, limit, out[a]);
            else masked_kernel<true, false>(xi, group, rows, limit, out[a]);
        } else {
            if (blocked) masked_kernel<false, true>(xi, group, rows, limit, out[a]);
            else masked_kernel<false, false>(xi, group, rows, limit, out[a]);
        }
    }
}

}  // namespace qv::statistics::pearson
