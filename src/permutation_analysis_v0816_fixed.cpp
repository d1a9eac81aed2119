/*
 * Describes each sliding window of a sequence by treating every ordering of its w values as a
 * point in w dimensions. analyze_sequence_permutations_v0816_fixed builds the w! index
 * permutations once. For each qualifying window, a Window holds the permuted points.
 * correlation_moments writes columns 0-1 from the correlations between those points, and cluster
 * writes columns 2-8 from a k-means partition of them. Rows start as NaN and are filled in place,
 * so both calls must receive the same row pointer.
 */
#include "permutation_analysis_v0816_fixed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/chacha.hpp"

namespace qv::permutation_analysis_v0816_fixed {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nine titles, one for each out[] slot, in the order the Window methods write them.
const char* const kNames[kColumns] = {"相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数",
                                      "聚类大小熵",     "最大聚类大小",   "簇内平均距离熵",
                                      "簇内平均距离最大值", "簇内平均距离最小值", "聚类中心相关性均值"};

// Distinct values of a window: every NaN is one value, -0.0 equals +0.0.
std::size_t distinct_count(View1<double> seq, std::size_t from, std::size_t w)
{
    std::vector<double> v;
    bool nan = false;
    for (std::size_t j = 0; j < w; ++j) {
        const double x = seq[from + j];
        if (std::isnan(x))
            nan = true;
        else
            v.push_back(x);
    }
    std::sort(v.begin(), v.end());
    // std::unique compares with ==, which merges -0.0 and +0.0. For example, {1, 1, NaN, 2, NaN}
    // gives 2 numbers + 1 = 3.
    const std::size_t numbers = static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin());
    return numbers + (nan ? 1 : 0);
}

// Euclidean distance between two points of length w.
double distance(const double* a, const double* b, std::size_t w)
{
    double s = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
        const double d = a[j] - b[j];
        s += d * d;
    }
    return std::sqrt(s);
}

// NaN-ignoring maximum and minimum.
double max_ignoring_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
double min_ignoring_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }

class Window {
public:
    // Row r of pts_ is the window reordered by perms[r]. With w = 3 there are K = 6 points, each a
    // rearrangement of the same three numbers.
    Window(const std::vector<std::vector<std::size_t>>& perms, const double* values, std::size_t w, std::size_t k)
        : K_(perms.size()), w_(w), k_(k), pts_(K_ * w)
    {
        for (std::size_t r = 0; r < K_; ++r)
            for (std::size_t j = 0; j < w; ++j) pts_[r * w + j] = values[perms[r][j]];
    }

    void correlation_moments(double* out) const
    {
        const std::size_t K = K_, w = w_;
        // centred holds each point minus its own mean, and var holds its unscaled sum of squared
        // deviations; together they give the Pearson correlations between points.
        std::vector<double> centred(K * w), var(K);
        for (std::size_t r = 0; r < K; ++r) {
            double s = 0.0;
            for (std::size_t j = 0; j < w; ++j) s += pts_[r * w + j];
            const double mean = s / static_cast<double>(w);
            double v = 0.0;
            for (std::size_t j = 0; j < w; ++j) {
                const double d = pts_[r * w + j] - mean;
                centred[r * w + j] = d;
                v += d * d;
            }
            var[r] = v;
        }
        // Upper triangle only; the off-diagonal list reads it row by row over both triangles.
        std::vector<double> upper(K * (K - 1) / 2);
        // Packed index of the pair a < b. For K = 4, (0,1) maps to 0, (0,3) to 2, (1,2) to 3 and
        // (2,3) to 5, six slots in all.
        auto at = [K](std::size_t a, std::size_t b) { return a * (2 * K - a - 1) / 2 + (b - a - 1); };
        for (std::size_t a = 0; a < K; ++a)
            for (std::size_t b = a + 1; b < K; ++b) {
                double c = 0.0;
                for (std::size_t j = 0; j < w; ++j) c += centred[a * w + j] * centred[b * w + j];
                // A constant point correlates 0 with everything, rather than NaN.
                upper[at(a, b)] = (var[a] == 0.0 || var[b] == 0.0) ? 0.0 : c / std::sqrt(var[a] * var[b]);
            }
        // Visits every off-diagonal entry of the symmetric matrix, so each pair value is seen
        // twice and N = K(K-1) counts both copies.
        auto off = [&](auto&& visit) {
            for (std::size_t a = 0; a < K; ++a)
                for (std::size_t b = 0; b < K; ++b)
                    if (a != b) visit(a < b ? upper[at(a, b)] : upper[at(b, a)]);
        };
        const auto N = static_cast<double>(K * (K - 1));
        double sum = 0.0;
        off([&](double x) { sum += x; });
        const double mu = sum / N;
        double s2 = 0.0;
        off([&](double x) { s2 += (x - mu) * (x - mu); });
        s2 /= N;
        if (s2 == 0.0 || K < 2) {
            out[0] = out[1] = kNaN;
            return;
        }
        const double s = std::sqrt(s2);
        double z3 = 0.0, z4 = 0.0;
        off([&](double x) {
            const double z = (x - mu) / s;
            z3 += z * z * z;
            z4 += z * z * z * z;
        });
        // Population skew and excess kurtosis of the off-diagonal values.
        out[0] = z3 / N;
        out[1] = z4 / N - 3.0;
    }

    void cluster(double* out)
    {
        const std::size_t K = K_, w = w_, k = k_;
        // A fresh generator is made for each window with the same seed, so identical windows get
        // identical starting centres.
        ChaCha12 gen(kSeed);
        std::vector<double> cent(k * w);
        for (std::size_t c = 0; c < k; ++c) {
            const auto p = gen.below(K);
            std::copy_n(&pts_[p * w], w, &cent[c * w]);
        }
        std::vector<std::size_t> labels(K, 0), next(K, 0);
        // Lloyd iterations. Each point goes to its nearest centre, with ties going to the lowest
        // index because only a strictly smaller distance replaces best. The loop ends when no
        // label changes or after kMaxIterations rounds.
        for (std::size_t it = 0; it < kMaxIterations; ++it) {
            for (std::size_t p = 0; p < K; ++p) {
                double best = kInf;
                std::size_t bl = 0;
                for (std::size_t c = 0; c < k; ++c) {
                    const double d = distance(&pts_[p * w], &cent[c * w], w);
                    if (d < best) {
                        best = d;
                        bl = c;
                    }
                }
                next[p] = bl;
            }
            const bool changed = next != labels;
            labels = next;
            // Centres are recomputed only after a change, and a centre that lost all its members
            // keeps its last position.
            if (!changed) break;
            std::vector<double> sums(k * w, 0.0);
            std::vector<std::size_t> members(k, 0);
            for (std::size_t p = 0; p < K; ++p) {
                ++members[labels[p]];
                for (std::size_t j = 0; j < w; ++j) sums[labels[p] * w + j] += pts_[p * w + j];
            }
            for (std::size_t c = 0; c < k; ++c)
                if (members[c] > 0)
                    for (std::size_t j = 0; j < w; ++j)
                        cent[c * w + j] = sums[c * w + j] / static_cast<double>(members[c]);
        }

        // L is the largest label in use. Higher labels are empty and are left out of count, dsum
        // and within.
        const std::size_t L = *std::max_element(labels.begin(), labels.end());
        std::vector<std::size_t> count(L + 1, 0);
        for (auto l : labels) ++count[l];

        // Silhouette.
        double ssum = 0.0;
        std::vector<double> dsum(L + 1);
        for (std::size_t p = 0; p < K; ++p) {
            std::fill(dsum.begin(), dsum.end(), 0.0);
            for (std::size_t q = 0; q < K; ++q)
                if (q != p) dsum[labels[q]] += distance(&pts_[p * w], &pts_[q * w], w);
            const std::size_t own = labels[p];
            // a is the mean distance to the other members of the point's own cluster (0 for a
            // singleton). b is the smallest mean distance to another non-empty cluster. The point
            // scores (b - a) / max(a, b), or 0 when that maximum is 0.
            const double a = count[own] > 1 ? dsum[own] / static_cast<double>(count[own] - 1) : 0.0;
            double b = kInf;
            for (std::size_t c = 0; c <= L; ++c) {
                if (c == own || count[c] == 0) continue;
                const double mean = dsum[c] / static_cast<double>(count[c]);
                if (!std::isnan(mean)) b = std::min(b, mean);
            }
            const double mx = max_ignoring_nan(a, b);
            ssum += mx == 0.0 ? 0.0 : (b - a) / mx;
        }
        out[2] = ssum / static_cast<double>(K);

        // Cluster sizes.
        std::vector<std::size_t> size(k, 0);
        for (auto l : labels)
            if (l < k) ++size[l];
        // Size entropy in nats over all k clusters; for example, sizes {3, 3} give ln 2, about
        // 0.693.
        const std::size_t total = std::accumulate(size.begin(), size.end(), std::size_t{0});
        double h = 0.0;
        if (total > 0)
            for (auto s : size)
                if (s > 0) {
                    const double p = static_cast<double>(s) / static_cast<double>(total);
                    h -= p * std::log(p);
                }
        out[3] = h;
        out[4] = k == 0 ? 0.0 : static_cast<double>(*std::max_element(size.begin(), size.end()));

        // Within-cluster mean distances for labels 0..L.
        std::vector<double> within(L + 1, 0.0);
        // Mean pairwise distance inside each cluster with at least two members. Smaller clusters
        // keep 0, which counts towards the minimum below but not towards the entropy.
        for (std::size_t c = 0; c <= L; ++c) {
            if (count[c] < 2) continue;
            double s = 0.0;
            std::size_t pairs = 0;
            for (std::size_t p = 0; p < K; ++p) {
                if (labels[p] != c) continue;
                for (std::size_t q = p + 1; q < K; ++q)
                    if (labels[q] == c) {
                        s += distance(&pts_[p * w], &pts_[q * w], w);
                        ++pairs;
                    }
            }
            within[c] = s / static_cast<double>(pairs);
        }
        const double wtotal = std::accumulate(within.begin(), within.end(), 0.0);
        double hw = 0.0;
        if (wtotal > 0)
            for (double m : within)
                if (m > 0) {
                    const double q = m / wtotal;
                    hw -= q * std::log(q);
                }
        out[5] = hw;
        // Max and min run over labels 0..L, with empty and singleton clusters included as 0.
        double mx = -kInf, mn = kInf;
        for (double m : within) {
            mx = max_ignoring_nan(mx, m);
            mn = min_ignoring_nan(mn, m);
        }
        out[6] = mx;
        out[7] = mn;

        // Centre correlation.
        if (k < 2) {
            out[8] = kNaN;
            return;
        }
        // Pearson correlation between each pair of centres across their w coordinates. A pair
        // whose spread term is at most 1e-12 is left out of the mean, and the result is NaN when
        // no pair is left.
        const auto wd = static_cast<double>(w);
        double csum = 0.0;
        std::size_t counted = 0;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b) {
                double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
                for (std::size_t j = 0; j < w; ++j) {
                    const double x = cent[a * w + j], y = cent[b * w + j];
                    sx += x;
                    sy += y;
                    sxy += x * y;
                    sxx += x * x;
                    syy += y * y;
                }
                const double num = wd * sxy - sx * sy;
                const double den = std::sqrt((wd * sxx - sx * sx) * (wd * syy - sy * sy));
                if (den > 1e-12) {
                    csum += num / den;
                    ++counted;
                }
            }
        out[8] = counted == 0 ? kNaN : csum / static_cast<double>(counted);
    }

private:
    std::size_t K_, w_, k_;
    std::vector<double> pts_;
};

}  // namespace

// Swap recursion: it fixes position depth to each remaining element in turn, recurses, then swaps
// back so cur is restored. For cur = {0, 1, 2} it emits 012, 021, 102, 120, 210, 201, which is w!
// lists in all.
void generate_permutations_recursive_fixed(std::vector<std::size_t>& cur, std::size_t depth,
                                           std::vector<std::vector<std::size_t>>& out)
{
    if (depth == cur.size()) {
        out.push_back(cur);
        return;
    }
    for (std::size_t i = depth; i < cur.size(); ++i) {
        std::swap(cur[depth], cur[i]);
        generate_permutations_recursive_fixed(cur, depth + 1, out);
        std::swap(cur[depth], cur[i]);
    }
}

Result<Analysis> analyze_sequence_permutations_v0816_fixed(View1<double> seq, std::optional<uint64_t> window_size,
                                                           std::optional<uint64_t> n_clusters)
{
    // The defaults are a window of 5 and 3 clusters. The length check comes first, so a too-short
    // sequence reports that error even when w also exceeds kMaxWindow.
    const uint64_t w = window_size.value_or(5);
    const uint64_t k = n_clusters.value_or(3);
    const std::size_t n = seq.size;
    if (n < w) return value_error(kTooShort);
    if (w > kMaxWindow) return value_error("窗口大小不能超过" + std::to_string(kMaxWindow));
    if (k > kMaxClusters) return value_error("聚类数不能超过" + std::to_string(kMaxClusters));
    Analysis res;
    // One row per window start; for example, n = 10 and w = 5 give 6 rows.
    res.rows = n - w + 1;
    res.names.assign(std::begin(kNames), std::end(kNames));
    res.matrix.assign(res.rows * kColumns, kNaN);

    std::vector<std::vector<std::size_t>> perms;
    std::vector<std::size_t> start(w);
    std::iota(start.begin(), start.end(), std::size_t{0});
    generate_permutations_recursive_fixed(start, 0, perms);

    std::vector<double> values(w);
    // The loop starts at index 4, so rows 0-3 always stay NaN. Windows with fewer than 3 distinct
    // values are skipped and also stay NaN.
    for (std::size_t i = 4; i < res.rows; ++i) {
        if (distinct_count(seq, i, w) < 3) continue;
        for (std::size_t j = 0; j < w; ++j) values[j] = seq[i + j];
        Window win(perms, values.data(), w, k);
        double* out = &res.matrix[i * kColumns];
        win.correlation_moments(out);
        win.cluster(out);
    }
    return res;
}

}  // namespace qv::permutation_analysis_v0816_fixed
