// Seeded k-means++ with Lloyd iterations, shared by the three clusterings of the theme factors: the
// day clustering, its warm-started batch form and the segment-day clustering of minute features.
// They differ only in the constants of a KMeansRule; everything else is this one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace qv::theme {

// Marks a stock that took no part in a day's (or segment's) clustering.
inline constexpr uint64_t kExcluded = std::numeric_limits<uint64_t>::max();
// Start of every running minimum.
inline constexpr double kLargest = std::numeric_limits<double>::max();

// The restart generator: a 64-bit linear congruential generator; a draw steps the state first.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    double draw() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 33) / 2147483648.0;  // 2^31: u in [0, 1)
    }

private:
    uint64_t state_;
};

struct KMeansRule {
    size_t restarts;
    uint64_t seed_base;
    uint64_t seed_step;     // restart r starts its generator at seed_base + seed_step * r
    size_t max_iterations;
    double total_floor;     // k-means++: a distance total under it picks row 0 without a draw
    // Segment-day: draw only when the total is above the floor (a NaN total takes no draw); day engine:
    // draw unless the total is below it (a NaN total draws, and then falls back to row 0).
    bool draw_only_above_floor;
    bool empty_keeps_previous;  // an empty cluster keeps its centre (segment-day) or becomes zero (day engine)
    double std_floor;       // floor of the standard deviation in the standardisation
};

// The day engine: ten restarts seeded 42 + 1000 r, at most 300 iterations.
inline constexpr KMeansRule kDayRule{10, 42, 1000, 300, 1e-15, false, false, 1e-15};
// The segment-day clustering of minute features: eight restarts seeded 42 + 997 r, at most 80 iterations.
inline constexpr KMeansRule kSegmentRule{8, 42, 997, 80, 1e-12, true, true, 1e-12};

struct KMeansFit {
    std::vector<uint64_t> labels;  // one per row, 0 .. k - 1
    std::vector<double> centers;   // k x d, row-major
    double inertia = kLargest;
};

// Squared distance of two rows of d values, summed in column order.
inline double squared_distance(const double* a, const double* b, size_t d) {
    double s = 0.0;
    for (size_t c = 0; c < d; ++c) {
        const double t = a[c] - b[c];
        s += t * t;
    }
    return s;
}

// Column-wise standardisation of a row-major n x d buffer over each column's finite values
// (population variance, standard deviation floored at std_floor); non-finite entries become NaN,
// a column without finite values is all NaN.
std::vector<double> zscore_standardize(std::span<const double> x, size_t n, size_t d, double std_floor);

// The best of the rule's restarts on the standardised rows z (n x d, n >= 1, k >= 1): lowest inertia,
// ties to the earlier run. When `warm` is given, run 0 starts from it if it holds exactly k x d values
// (else run 0 is restart 0) and the seeded restarts follow it.
KMeansFit kmeans_best(std::span<const double> z, size_t n, size_t d, size_t k, const KMeansRule& rule,
                      const std::vector<double>* warm = nullptr);

// The k-means++ starting centres of one restart (k x d), drawn from gen.
std::vector<double> kmeanspp_seed(std::span<const double> z, size_t n, size_t d, size_t k, const KMeansRule& rule,
                                  Lcg& gen);

}  // namespace qv::theme
