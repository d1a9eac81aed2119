#include "statistics/pairwise_pearson.hpp"

#include <algorithm>
#include <cstring>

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
    v4l lim = v4l{limit[0], limit[1], limit[2], limit[3]};
    for (size_t r = 0; r < rows; ++r) {
        double xv = x[4 * r];
        v4d y = load4(group + 4 * r);
        v4l m = (v4l)(y == y) & (xv == xv ? -1LL : 0LL);
        v4d dx = splat(xv) - mx, dy = y - my;
        bxx += keep(dx * dx, m);
        byy += keep(dy * dy, m);
        bxy += keep(dx * dy, m);
        if constexpr (Blocked) {
            cnt -= m;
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

// Deviation cross sums of the four columns of group a against the four of group b, every row shared,
// in blocks of `block` rows. out[4 * la + lb].
QV_LANE_CLONES void tile_kernel(const double* a, const double* b, size_t rows, size_t block, double* out) {
    const v4d zero = splat(0.0);
    v4d t0 = zero, t1 = zero, t2 = zero, t3 = zero;
    for (size_t b0 = 0; b0 < rows; b0 += block) {
        size_t b1 = std::min(rows, b0 + block);
        v4d k0 = zero, k1 = zero, k2 = zero, k3 = zero;
        for (size_t r = b0; r < b1; ++r) {
            v4d y = load4(b + 4 * r);
            const double* xa = a + 4 * r;
            k0 += splat(xa[0]) * y;
            k1 += splat(xa[1]) * y;
            k2 += splat(xa[2]) * y;
            k3 += splat(xa[3]) * y;
        }
        t0 += k0;
        t1 += k1;
        t2 += k2;
        t3 += k3;
    }
    for (int l = 0; l < 4; ++l) {
        out[l] = t0[l];
        out[4 + l] = t1[l];
        out[8 + l] = t2[l];
        out[12 + l] = t3[l];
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
    for (size_t g = g_begin; g < g_end; ++g) {
        double* dst = data.data() + g * rows * 4;
        size_t c0 = 4 * g;
        size_t lanes = std::min<size_t>(4, cols - c0);
        for (size_t r = 0; r < rows; ++r) {
            for (size_t l = 0; l < 4; ++l) dst[4 * r + l] = l < lanes ? m(row_begin + r, c0 + l) : nan;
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
    dev_.resize(x.groups * x.rows * 4);
    mean_.assign(x.cols, 0.0);
    sxx_.assign(x.cols, 0.0);
}

void PairSums::prepare_groups(size_t g_begin, size_t g_end) {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    const size_t block = rule_.complete_block == 0 ? std::max<size_t>(rows, 1) : rule_.complete_block;
    for (size_t g = g_begin; g < g_end; ++g) {
        size_t c0 = 4 * g, lanes = std::min<size_t>(4, x.cols - c0);
        bool all = true;
        for (size_t l = 0; l < lanes; ++l) all = all && (*complete_)[c0 + l];
        group_complete_[g] = all;
        const double* src = x.group(g);
        double* dst = dev_.data() + g * rows * 4;
        for (size_t l = 0; l < 4; ++l) {
            if (l >= lanes || !(*complete_)[c0 + l]) {
                for (size_t r = 0; r < rows; ++r) dst[4 * r + l] = 0.0;
                continue;
            }
            double sum = rule_.mean == MeanSum::Kahan ? kahan_sum(src + l, rows, 4) : 0.0;
            if (rule_.mean == MeanSum::Plain) {
                for (size_t r = 0; r < rows; ++r) sum += src[4 * r + l];
            }
            double mean = sum / static_cast<double>(rows);
            double total = 0.0;
            for (size_t b0 = 0; b0 < rows; b0 += block) {
                size_t b1 = std::min(rows, b0 + block);
                double part = 0.0;
                for (size_t r = b0; r < b1; ++r) {
                    double d = src[4 * r + l] - mean;
                    dst[4 * r + l] = d;
                    part += d * d;
                }
                total += part;
            }
            mean_[c0 + l] = mean;
            sxx_[c0 + l] = total;
        }
    }
}

void PairSums::prepare(const LaneMatrix& x, const std::vector<uint8_t>& complete, Rule rule) {
    prepare_begin(x, complete, rule);
    prepare_groups(0, x.groups);
}

void PairSums::group_pair(size_t gi, size_t gj, Sums out[4][4]) const {
    const LaneMatrix& x = *x_;
    const size_t rows = x.rows;
    if (group_complete_[gi] && group_complete_[gj]) {
        double sxy[16];
        size_t block = rule_.complete_block == 0 ? std::max<size_t>(rows, 1) : rule_.complete_block;
        tile_kernel(dev_.data() + gi * rows * 4, dev_.data() + gj * rows * 4, rows, block, sxy);
        for (size_t a = 0; a < 4; ++a) {
            size_t i = 4 * gi + a;
            for (size_t b = 0; b < 4; ++b) {
                size_t j = 4 * gj + b;
                out[a][b] = Sums{static_cast<double>(rows), i < x.cols ? sxx_[i] : 0.0, j < x.cols ? sxx_[j] : 0.0,
                                 sxy[4 * a + b]};
            }
        }
        return;
    }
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
