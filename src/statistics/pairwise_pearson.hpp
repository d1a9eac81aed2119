// Pairwise-complete Pearson sums shared by the correlation-matrix functions (fast_correlation,
// fast_correlation_v2, rolling_correlation_mean). Each pair's sums follow one fixed order (row order,
// optionally cut into blocks whose partial sums start at zero), so a pair's value never depends on how
// the pairs are spread over threads or packed into SIMD lanes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "common/views.hpp"

namespace qv::statistics::pearson {

// 2^-52: variances, sums of squares and deviations below it count as zero.
inline constexpr double kEpsilon = 2.220446049250313e-16;

enum class MeanSum { Plain, Kahan };

// Sum of p[0], p[stride], ... in order, with Kahan compensation.
inline double kahan_sum(const double* p, size_t n, std::ptrdiff_t stride = 1) {
    double sum = 0.0, comp = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double y = p[static_cast<std::ptrdiff_t>(i) * stride] - comp;
        double t = sum + y;
        comp = (t - sum) - y;
        sum = t;
    }
    return sum;
}

// A growable buffer of doubles that leaves new elements uninitialised: large packed copies are first
// written by the pool's workers, so their pages are touched in parallel rather than zeroed up front.
class Scratch {
public:
    void resize(size_t n) {
        if (n > cap_) {
            p_.reset(new double[n]);
            cap_ = n;
        }
        n_ = n;
    }
    size_t size() const { return n_; }
    double* data() { return p_.get(); }
    const double* data() const { return p_.get(); }
    double& operator[](size_t i) { return p_[i]; }
    double operator[](size_t i) const { return p_[i]; }

private:
    std::unique_ptr<double[]> p_;
    size_t n_ = 0, cap_ = 0;
};

// Columns packed four to a group, each group stored row by row: element (r, c) sits at
// data[((c / 4) * rows + r) * 4 + c % 4], so one load fetches row r of four neighbouring columns.
// Lanes past the last column hold NaN and so never count as present.
struct LaneMatrix {
    size_t rows = 0;
    size_t cols = 0;
    size_t groups = 0;
    Scratch data;

    // Packs rows [row_begin, row_end) of m (any strides), reusing this object's storage.
    void pack(const View2<double>& m, size_t row_begin, size_t row_end);
    // Packs the groups [g_begin, g_end) only; the storage must already be sized by resize().
    void pack_groups(const View2<double>& m, size_t row_begin, size_t g_begin, size_t g_end);
    void resize(size_t rows, size_t cols);

    const double* group(size_t g) const { return data.data() + g * rows * 4; }
    double at(size_t r, size_t c) const { return data[((c / 4) * rows + r) * 4 + c % 4]; }
};

// Shared-row count and the three deviation sums of one pair.
struct Sums {
    double k = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
};

struct Rule {
    MeanSum mean = MeanSum::Plain;
    // Rows per partial-sum block for a pair of two complete columns; 0 means one block.
    size_t complete_block = 0;
    // The same for a pair in which either column misses a value.
    size_t partial_block = 0;
};

// Sxy / (sqrt(Sxx) sqrt(Syy)), NaN when either sum of squares is below 2^-52; not clamped.
inline double pearson(const Sums& s) {
    if (std::fabs(s.sxx) < kEpsilon || std::fabs(s.syy) < kEpsilon) return std::numeric_limits<double>::quiet_NaN();
    return s.sxy / (std::sqrt(s.sxx) * std::sqrt(s.syy));
}

// Pair sums over a packed matrix. The means of a pair are taken over the rows the two columns share;
// pairs of complete columns share every row, so their means, deviations and sums of squares are
// computed once per column and reused (the values are the same as the per-pair ones).
class PairSums {
public:
    // complete[c] != 0: column c has a value on every row. Prepares the per-column data.
    void prepare(const LaneMatrix& x, const std::vector<uint8_t>& complete, Rule rule);
    // Prepares groups [g_begin, g_end) only (prepare_begin first); lets callers spread the work.
    void prepare_begin(const LaneMatrix& x, const std::vector<uint8_t>& complete, Rule rule);
    void prepare_groups(size_t g_begin, size_t g_end);

    // Sums of every pair (4*gi + a, 4*gj + b) into out[a][b], lanes past the last column included
    // (the masked path, valid for any pair).
    void group_pair(size_t gi, size_t gj, Sums out[4][4]) const;
    // The same for the groups gj and gj + 1 at once: out[a][b] for column 4*gj + b, b < 8.
    void group_pair_wide(size_t gi, size_t gj, Sums out[4][8]) const;
    // The same for every group pair gi <= gj with gi in [gi0, gi1) and gj in [gj0, gj1), handed to
    // sink(gi, gj, sums) one group pair at a time, in no fixed order.
    void group_block(size_t gi0, size_t gi1, size_t gj0, size_t gj1,
                     const std::function<void(size_t, size_t, Sums (&)[4][4])>& sink) const;

    // Mean and sum of squared deviations of a complete column (as its pairs use them).
    double complete_mean(size_t c) const { return mean_[c]; }
    double complete_sxx(size_t c) const { return sxx_[c]; }

private:
    struct Tile {
        size_t wi = 0, wj = 0;  // wide groups of eight columns
        double total[64] = {};
        double part[64] = {};
    };
    bool wide_complete(size_t w) const;

    const LaneMatrix* x_ = nullptr;
    const std::vector<uint8_t>* complete_ = nullptr;
    Rule rule_;
    std::vector<uint8_t> group_complete_;
    Scratch dev_;               // deviations of complete columns, eight columns per wide group
    std::vector<double> mean_;  // per column, complete columns only
    std::vector<double> sxx_;   // per column, complete columns only
};

}  // namespace qv::statistics::pearson
