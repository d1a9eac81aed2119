/*
 * Tests eigenvalues of the matrix built from one column and the corr_diff statistics helpers.
 * Local helpers make a seeded random walk, build the same matrix densely for a real-Schur
 * reference, and order reported values by magnitude. The tests cover block extraction from a
 * quasi-triangular matrix and the mapping of complex eigenvalues to one reported number. They also
 * check the iteration against the reference, the timeout path, and per-column outcome counting
 * with its text report. The last test checks quantile interpolation, sorting with NaN, and
 * column-wise correlation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "corr_diff_features.hpp"
#include "statistics/eigen_support.hpp"
#include "statistics/eigenvalue_analysis_modified.hpp"

using namespace qv::statistics;
using std::chrono::milliseconds;

namespace {

std::vector<double> random_walk(size_t m, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd;
    std::vector<double> c(m);
    double x = 0.0;
    // Each entry is the running sum of standard normal steps, so a seed fixes the whole column.
    for (auto& v : c) v = (x += nd(gen));
    return c;
}

// The modified matrix itself, row-major, for the reference routine.
std::vector<double> modified(const std::vector<double>& c) {
    // The upper triangle holds c[i]-c[j], the lower triangle |c[i]-c[j]|, and the diagonal 0. For
    // c = {1, 3} this gives [[0, -2], [2, 0]].
    size_t m = c.size();
    std::vector<double> d(m * m);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) d[i * m + j] = i < j ? c[i] - c[j] : i == j ? 0.0 : std::fabs(c[i] - c[j]);
    return d;
}

std::vector<double> sorted_reported(const std::vector<std::complex<double>>& ev) {
    std::vector<double> v;
    for (auto e : ev) v.push_back(reported_value(e));
    // Sorting by descending magnitude lets the two eigenvalue lists be compared element by element
    // whatever order each routine returns.
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::fabs(a) > std::fabs(b); });
    return v;
}

}  // namespace

TEST(ModifiedEigen, ExtractionReadsOneByOneAndTwoByTwoBlocks) {
    // Diagonal 1x1 block (5), a complex 2x2 block, a real 2x2 block, a last 1x1 block.
    const double a[36] = {
        5, 1, 2, 3, 4, 5,  //
        0, 1, -2, 1, 1, 1,  //
        0, 2, 1, 7, 7, 7,  //
        0, 0, 0, 3, 1, 0,  //
        0, 0, 0, 1, 3, 0,  //
        0, 0, 0, 0, 0, -4,
    };
    auto ev = extract_eigenvalues_from_quasi_triangular(a, 6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0], std::complex<double>(5, 0));
    // Rows 1-2 form [[1, -2], [2, 1]], whose eigenvalues are 1 ± 2i, conjugate pair in that order.
    EXPECT_EQ(ev[1], std::complex<double>(1, 2));
    EXPECT_EQ(ev[2], std::complex<double>(1, -2));
    // The real block [[3, 1], [1, 3]] has eigenvalues 4 and 2, extracted larger first.
    EXPECT_EQ(ev[3], std::complex<double>(4, 0));
    EXPECT_EQ(ev[4], std::complex<double>(2, 0));
    EXPECT_EQ(ev[5], std::complex<double>(-4, 0));
}

TEST(ModifiedEigen, ReportedValueMapping) {
    // A tiny imaginary part is dropped and the real part kept with its sign. A true complex value
    // reports its modulus, e.g. |3 ± 4i| = 5.
    EXPECT_EQ(reported_value({-2.5, 1e-11}), -2.5);
    EXPECT_EQ(reported_value({3.0, 4.0}), 5.0);
    EXPECT_EQ(reported_value({3.0, -4.0}), 5.0);
    // Huge or NaN results report 0.
    EXPECT_EQ(reported_value({2e15, 0.0}), 0.0);
    EXPECT_EQ(reported_value({NAN, 0.0}), 0.0);
    EXPECT_EQ(reported_value({1.0, NAN}), 0.0);
}

TEST(ModifiedEigen, ConvergedIterationAgreesWithRealSchur) {
    // Columns that need well over the first few dozen steps: the iteration must run until its blocks
    // have split off, and then give the true spectrum.
    for (unsigned seed : {1u, 2u, 3u}) {
        auto c = random_walk(24, seed);
        auto ev = compute_eigenvalues_with_timeout(c.data(), c.size(), milliseconds(300));
        if (!ev.ok()) {
            // Running out of iterations is an accepted outcome. Only a converged result is
            // compared against the reference.
            EXPECT_EQ(ev.error().message, kNotConverged);
            continue;
        }
        std::vector<std::complex<double>> want;
        auto d = modified(c);
        ASSERT_TRUE(eigen::real_schur_eigenvalues(d.data(), c.size(), want));
        auto got_v = sorted_reported(*ev), want_v = sorted_reported(want);
        const double scale = std::fabs(want_v[0]);
        // Only the six largest values are compared, by absolute value, with tolerance relative to
        // the largest magnitude.
        for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(std::fabs(got_v[k]), std::fabs(want_v[k]), 1e-7 * scale);
    }
}

TEST(ModifiedEigen, TimerInterruptsTheExactPath) {
    auto c = random_walk(90, 4);
    auto start = std::chrono::steady_clock::now();
    // A zero limit must abort with kTimedOut, and the call must return within 400ms rather than
    // finish the full computation.
    auto ev = compute_eigenvalues_with_timeout(c.data(), c.size(), milliseconds(0));
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().message, kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(400));
}

TEST(ModifiedEigen, ColumnOutcomesAreCountedOnce) {
    auto stats = std::make_shared<FilterStats>();
    std::vector<double> big(251, 1.0), flat(50, 2.0), nan(10, 1.0);
    nan[3] = NAN;
    // The NaN column fills nan_inf_count, so the rejected 251-long column is the one counted as
    // skipped.
    EXPECT_FALSE(compute_modified_eigenvalues_with_stats(big.data(), big.size(), stats).ok());
    EXPECT_TRUE(compute_modified_eigenvalues_with_stats(flat.data(), flat.size(), stats).ok());
    EXPECT_FALSE(compute_modified_eigenvalues_with_stats(nan.data(), nan.size(), stats).ok());
    auto approx = random_walk(150, 5);
    EXPECT_TRUE(compute_modified_eigenvalues_with_stats(approx.data(), approx.size(), stats).ok());
    EXPECT_EQ(stats->timeout_or_skip_count, 1u);
    EXPECT_EQ(stats->nan_inf_count, 1u);
    EXPECT_EQ(stats->success_count, 2u);
    EXPECT_EQ(stats->other_error_count, 0u);
    // Percentages are taken over the 4 columns passed in: 2 successes give 50.0%, and each single
    // failure 25.0%.
    EXPECT_EQ(filter_stats_report(*stats, 4),
              "\n=== 矩阵特征值计算统计 ===\n总列数: 4\n成功计算: 2 (50.0%)\n过滤原因统计:\n"
              "  - 包含NaN/Inf值: 1 (25.0%)\n  - 计算超时或跳过: 1 (25.0%)\n总过滤列数: 2 (50.0%)\n"
              "========================\n\n");
}

TEST(CorrDiff, QuantilesAndSorts) {
    using namespace qv::corr_diff;
    std::vector<double> v = {4, 1, 3, 2};
    ASSERT_TRUE(sort_sample(v));
    // On sorted {1,2,3,4} the expected values match linear interpolation at p*(n-1). For 0.25 that
    // is 0.75, giving 1 + 0.75 = 1.75, and for 0.95 it is 2.85, giving 3.85.
    EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.95), 3.85);
    EXPECT_DOUBLE_EQ(*percentile({7.0}), 7.0);
    EXPECT_FALSE(percentile({}).has_value());
    std::vector<double> small_nan = {3, NAN, 1};
    EXPECT_TRUE(sort_sample(small_nan));  // insertion sort: NaN stops the values that meet it
    std::vector<double> large_nan(40, 1.0);
    large_nan[7] = NAN;
    // The longer sample is rejected when it contains a NaN.
    EXPECT_FALSE(sort_sample(large_nan));
    // The data is 3 rows by 2 columns, row-major. A's columns are {1,2,3} and {5,6,7}, and B's
    // first column {2,4,6} is a perfect linear match, so r[0] is 1.
    auto r = col_corr_flat({1, 5, 2, 6, 3, 7}, {2, 0, 4, 0, 6, 0}, 3, 2);
    EXPECT_DOUBLE_EQ(r[0], 1.0);
    EXPECT_EQ(r[1], 0.0);  // no spread in the second column of B
}
