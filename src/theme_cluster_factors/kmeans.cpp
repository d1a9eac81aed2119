/*
 * Standardises rows column by column, seeds k-means++ centres from a seeded generator and refines
 * them with Lloyd iterations, keeping the restart with the lowest inertia. kmeans_best drives the
 * runs: each run starts from either the warm centres or kmeanspp_seed's centres, then lloyd
 * refines them, reusing label, sum and count buffers that kmeans_best owns across runs. The
 * KMeansRule sets the restart count, the seeds, the iteration cap, the draw test used in seeding
 * and whether an empty cluster keeps its centre.
 */
#include "theme_cluster_factors/kmeans.hpp"

#include <algorithm>
#include <cmath>

namespace qv::theme {

// Two passes per column, the mean and then the population variance, both over finite values only;
// for a column of 1, 3, NaN: m = 2, mean 2, ss 2, sd 1, giving -1, 1, NaN.
std::vector<double> zscore_standardize(std::span<const double> x, size_t n, size_t d, double std_floor) {
    std::vector<double> out(n * d, std::numeric_limits<double>::quiet_NaN());
    for (size_t c = 0; c < d; ++c) {
        double sum = 0.0;
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i * d + c];
            if (std::isfinite(v)) {
                sum += v;
                ++m;
            }
        }
        if (m == 0) continue;
        const double mean = sum / static_cast<double>(m);
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i * d + c];
            if (std::isfinite(v)) ss += (v - mean) * (v - mean);
        }
        // The floor keeps a constant column from dividing by zero: every value 5 gives sd =
        // std_floor and outputs of 0.
        const double sd = std::max(std::sqrt(ss / static_cast<double>(m)), std_floor);
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i * d + c];
            if (std::isfinite(v)) out[i * d + c] = (v - mean) / sd;
        }
    }
    return out;
}

std::vector<double> kmeanspp_seed(std::span<const double> z, size_t n, size_t d, size_t k, const KMeansRule& rule,
                                  Lcg& gen) {
    std::vector<double> centers(k * d);
    auto take = [&](size_t c, size_t row) { std::copy_n(z.data() + row * d, d, centers.data() + c * d); };
    const double u0 = gen.draw();
    // The first centre comes from a single draw: u0 = 0.37 with n = 10 picks row 3; the % n keeps
    // the index in range if the product rounds up to n.
    take(0, static_cast<size_t>(u0 * static_cast<double>(n)) % n);
    // dist holds each row's squared distance to its nearest chosen centre and is updated only
    // against the newest centre, so each round costs n distances.
    std::vector<double> dist(n, kLargest);
    for (size_t c = 1; c < k; ++c) {
        const double* newest = centers.data() + (c - 1) * d;
        double total = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double s = squared_distance(z.data() + i * d, newest, d);
            if (s < dist[i]) dist[i] = s;  // a NaN distance leaves the minimum unchanged
            total += dist[i];
        }
        // A total of 0 (every row on a chosen centre) skips the draw under both rules and takes
        // row 0; a NaN total skips under the segment rule but draws under the day rule.
        const bool draw = rule.draw_only_above_floor ? total > rule.total_floor : !(total < rule.total_floor);
        size_t row = 0;
        if (draw) {
            // Picks the first row whose running sum reaches the threshold, so rows far from all
            // centres are likelier: distances 1, 3 with a draw of 0.5 give threshold 2 and row 1;
            // a NaN threshold matches nothing and leaves row 0.
            const double threshold = gen.draw() * total;
            double run = 0.0;
            for (size_t i = 0; i < n; ++i) {
                run += dist[i];
                if (run >= threshold) {
                    row = i;
                    break;
                }
            }
        }
        take(c, row);
    }
    return centers;
}

namespace {

// Lloyd iterations from `centers`; returns the inertia against the last update's centres.
double lloyd(std::span<const double> z, size_t n, size_t d, size_t k, const KMeansRule& rule,
             std::vector<double>& centers, std::vector<uint64_t>& labels, std::vector<double>& sums,
             std::vector<size_t>& counts) {
    // Labels start at 0, so a first pass that assigns every row to cluster 0 reports no change and
    // stops after one centre update.
    std::fill(labels.begin(), labels.end(), 0);
    for (size_t iter = 0; iter < rule.max_iterations; ++iter) {
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            // The strict < sends ties to the lowest centre index, and a NaN distance never wins.
            double best = kLargest;
            uint64_t lab = 0;
            for (size_t c = 0; c < k; ++c) {
                const double s = squared_distance(z.data() + i * d, centers.data() + c * d, d);
                if (s < best) {
                    best = s;
                    lab = c;
                }
            }
            if (labels[i] != lab) {
                labels[i] = lab;
                changed = true;
            }
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            const size_t l = labels[i];
            ++counts[l];
            for (size_t j = 0; j < d; ++j) sums[l * d + j] += z[i * d + j];
        }
        // An empty cluster either keeps its centre or is reset to zeros, depending on the rule.
        for (size_t c = 0; c < k; ++c) {
            if (counts[c] > 0) {
                for (size_t j = 0; j < d; ++j) centers[c * d + j] = sums[c * d + j] / static_cast<double>(counts[c]);
            } else if (!rule.empty_keeps_previous) {
                std::fill_n(centers.data() + c * d, d, 0.0);
            }
        }
        // The loop breaks only after the update, so the centres are the means of the final labels;
        // with max_iterations 0, the labels stay 0 and the centres stay the seeds.
        if (!changed) break;
    }
    double inertia = 0.0;
    for (size_t i = 0; i < n; ++i) inertia += squared_distance(z.data() + i * d, centers.data() + labels[i] * d, d);
    return inertia;
}

}  // namespace

KMeansFit kmeans_best(std::span<const double> z, size_t n, size_t d, size_t k, const KMeansRule& rule,
                      const std::vector<double>* warm) {
    KMeansFit best;
    best.labels.assign(n, 0);
    best.centers.assign(k * d, 0.0);
    std::vector<uint64_t> labels(n);
    std::vector<double> sums(k * d);
    std::vector<size_t> counts(k);
    // A warm start adds one run in front of the seeded restarts instead of replacing one.
    const size_t runs = rule.restarts + (warm != nullptr ? 1 : 0);
    for (size_t u = 0; u < runs; ++u) {
        std::vector<double> centers;
        if (warm != nullptr && u == 0 && warm->size() == k * d) {
            centers = *warm;
        } else {
            // A warm start of the wrong length repeats restart 0, which can never win the tie.
            const size_t r = (warm != nullptr && u > 0) ? u - 1 : u;
            // Restart 2 under the day rule seeds 42 + 1000 * 2 = 2042.
            Lcg gen(rule.seed_base + rule.seed_step * r);
            centers = kmeanspp_seed(z, n, d, k, rule, gen);
        }
        const double inertia = lloyd(z, n, d, k, rule, centers, labels, sums, counts);
        // The strict < keeps the earlier run on ties; if no run's inertia is below kLargest, as
        // with a NaN inertia, the zero labels and centres set above are returned.
        if (inertia < best.inertia) {
            best.inertia = inertia;
            best.labels = labels;
            // The labels are copied because the buffer is reused by the next run; centers is
            // rebuilt each run, so it can be moved.
            best.centers = std::move(centers);
        }
    }
    return best;
}

}  // namespace qv::theme
