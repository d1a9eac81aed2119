/*
 * Builds distance matrices between two sets of centre rows, with rows of the first set against
 * rows of the second, under three metrics chosen in distance_matrix. The Mahalanobis form
 * estimates one covariance from both sets pooled and inverts it by Gauss-Jordan elimination,
 * falling back to Euclidean when a pivot is too small. assign_new_themes reuses distance_matrix
 * and compares each current centre's nearest previous distance with a threshold scaled by how
 * spread out the current centres are.
 */
#include "theme_cluster_factors/distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "theme_cluster_factors/kmeans.hpp"

namespace qv::theme {

Metric metric_from_name(std::string_view name) {
    if (name == "mahalanobis") return Metric::Mahalanobis;
    if (name == "cosine") return Metric::Cosine;
    return Metric::Euclidean;
}

Matrix cdist_euclidean(const Matrix& a, const Matrix& b) {
    const size_t d = a.cols;
    Matrix out(a.rows, b.rows);
    for (size_t i = 0; i < a.rows; ++i)
        for (size_t j = 0; j < b.rows; ++j) out.v[i * b.rows + j] = std::sqrt(squared_distance(a.row(i), b.row(j), d));
    return out;
}

namespace {

Matrix cosine(const Matrix& a, const Matrix& b, CosineRule rule) {
    const size_t d = a.cols;
    Matrix out(a.rows, b.rows);
    for (size_t i = 0; i < a.rows; ++i)
        for (size_t j = 0; j < b.rows; ++j) {
            double dot = 0.0, na = 0.0, nb = 0.0;
            for (size_t c = 0; c < d; ++c) {
                dot += a(i, c) * b(j, c);
                na += a(i, c) * a(i, c);
                nb += b(j, c) * b(j, c);
            }
            const double s = std::sqrt(na * nb);
            // Under ZeroBelowFloor a NaN s fails the test and gives NaN; under OnlyAboveFloor it
            // gives 1. A zero vector gives 1 under both rules, parallel vectors give 0 and
            // orthogonal ones give 1.
            const bool one = rule == CosineRule::ZeroBelowFloor ? s < 1e-15 : !(s > 1e-15);
            out.v[i * b.rows + j] = one ? 1.0 : 1.0 - dot / s;
        }
    return out;
}

// Inverse of the d x d matrix s by Gauss-Jordan with partial pivoting; empty when a pivot is below 1e-12.
std::vector<double> invert(std::vector<double> s, size_t d) {
    // m is the augmented matrix [s | I], 2d wide; reducing its left half to the identity leaves
    // the inverse in the right half.
    const size_t w = 2 * d;
    std::vector<double> m(d * w, 0.0);
    for (size_t r = 0; r < d; ++r) {
        std::copy_n(s.data() + r * d, d, m.data() + r * w);
        m[r * w + d + r] = 1.0;
    }
    for (size_t t = 0; t < d; ++t) {
        size_t piv = t;
        double best = std::abs(m[t * w + t]);
        for (size_t r = t + 1; r < d; ++r)
            if (std::abs(m[r * w + t]) > best) {
                best = std::abs(m[r * w + t]);
                piv = r;
            }
        if (best < 1e-12) return {};
        if (piv != t)
            for (size_t c = 0; c < w; ++c) std::swap(m[t * w + c], m[piv * w + c]);
        const double p = m[t * w + t];
        // Scales the pivot row to a leading 1, then clears column t in every other row.
        for (size_t c = 0; c < w; ++c) m[t * w + c] /= p;
        for (size_t r = 0; r < d; ++r) {
            if (r == t) continue;
            const double f = m[r * w + t];
            for (size_t c = 0; c < w; ++c) m[r * w + c] -= f * m[t * w + c];
        }
    }
    std::vector<double> inv(d * d);
    for (size_t r = 0; r < d; ++r) std::copy_n(m.data() + r * w + d, d, inv.data() + r * d);
    return inv;
}

Matrix mahalanobis(const Matrix& a, const Matrix& b) {
    const size_t d = a.cols, n = a.rows + b.rows;
    // The covariance is estimated from both sets pooled, regularised on the diagonal.
    auto pooled = [&](size_t r) { return r < a.rows ? a.row(r) : b.row(r - a.rows); };
    std::vector<double> mean(d, 0.0);
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < d; ++c) mean[c] += pooled(r)[c];
    for (size_t c = 0; c < d; ++c) mean[c] /= static_cast<double>(n);
    std::vector<double> s(d * d, 0.0);
    for (size_t r = 0; r < n; ++r) {
        const double* x = pooled(r);
        for (size_t c1 = 0; c1 < d; ++c1)
            for (size_t c2 = 0; c2 < d; ++c2) s[c1 * d + c2] += (x[c1] - mean[c1]) * (x[c2] - mean[c2]);
    }
    // The sample divisor is n - 1, or 1 when only one row is pooled.
    const double div = n >= 2 ? static_cast<double>(n - 1) : 1.0;
    for (auto& v : s) v /= div;
    // Without this, a constant column would leave a zero on the diagonal; with it, that entry
    // becomes 1e-6.
    for (size_t c = 0; c < d; ++c) s[c * d + c] += 1e-6;
    const auto inv = invert(std::move(s), d);
    // With d = 0 the empty inverse is kept and every distance comes out 0.
    if (inv.empty() && d > 0) return cdist_euclidean(a, b);
    Matrix out(a.rows, b.rows);
    std::vector<double> delta(d);
    for (size_t i = 0; i < a.rows; ++i)
        for (size_t j = 0; j < b.rows; ++j) {
            for (size_t c = 0; c < d; ++c) delta[c] = a(i, c) - b(j, c);
            double q = 0.0;
            for (size_t c1 = 0; c1 < d; ++c1) {
                double inner = 0.0;
                for (size_t c2 = 0; c2 < d; ++c2) inner += inv[c1 * d + c2] * delta[c2];
                q += delta[c1] * inner;
            }
            // Rounding can make q slightly negative; the clamp keeps sqrt from returning NaN.
            out.v[i * b.rows + j] = std::sqrt(std::max(q, 0.0));
        }
    return out;
}

}  // namespace

Matrix distance_matrix(const Matrix& a, const Matrix& b, Metric metric, CosineRule rule) {
    switch (metric) {
        case Metric::Mahalanobis: return mahalanobis(a, b);
        case Metric::Cosine: return cosine(a, b, rule);
        case Metric::Euclidean: break;
    }
    return cdist_euclidean(a, b);
}

void assign_new_themes(std::vector<uint64_t>& mapping, const Matrix& current, const Matrix& previous, Metric metric,
                       CosineRule rule, double threshold) {
    if (mapping.empty()) return;
    const Matrix dist = distance_matrix(current, previous, metric, rule);
    const size_t k = current.rows, d = current.cols;
    // spread sums the population standard deviation of each column over the current centres, and
    // reference is threshold times its per-column mean. Example: d = 2, column deviations 0.5 and
    // 1.5 and threshold 2 give reference 2 · 2 / 2 = 2.
    double spread = 0.0;
    for (size_t c = 0; c < d; ++c) {
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) sum += current(i, c);
        const double mean = sum / static_cast<double>(k);
        double ss = 0.0;
        for (size_t i = 0; i < k; ++i) ss += (current(i, c) - mean) * (current(i, c) - mean);
        spread += std::sqrt(ss / static_cast<double>(k));
    }
    const double reference = threshold * spread / static_cast<double>(d);
    // New themes are numbered consecutively after the largest existing entry.
    uint64_t next = *std::max_element(mapping.begin(), mapping.end()) + 1;
    for (size_t i = 0; i < mapping.size() && i < dist.rows; ++i) {
        double nearest = kLargest;
        for (size_t j = 0; j < dist.cols; ++j) {
            const double v = dist(i, j);
            if (v < nearest) nearest = v;  // NaN entries are ignored
        }
        // A row whose distances are all NaN keeps nearest at kLargest, so it gets a new theme
        // whenever reference is smaller.
        if (nearest > reference) mapping[i] = next++;
    }
}

}  // namespace qv::theme

