// Native pieces of the theme clustering factors that no Python function exposes on their own: the
// restart generator, the k-means engine, distances, the assignment, number formatting and the
// per-segment minute features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "theme_cluster_factors/alignment.hpp"
#include "theme_cluster_factors/day_clustering.hpp"
#include "theme_cluster_factors/distance.hpp"
#include "theme_cluster_factors/kmeans.hpp"
#include "theme_cluster_factors_batch/cached_clustering.hpp"
#include "theme_cluster_factors_batch/factor_names.hpp"
#include "theme_cluster_factors_batch/minute_features.hpp"
#include "theme_feature_expansion/expansion.hpp"
#include "theme_feature_expansion/segment_clustering.hpp"
#include "theme_feature_expansion/segment_features.hpp"

namespace th = qv::theme;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

th::Matrix random_matrix(size_t rows, size_t cols, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd;
    th::Matrix m(rows, cols);
    for (auto& v : m.v) v = nd(gen);
    return m;
}
}  // namespace

TEST(ThemeRestartGenerator, DrawsOfTheFixedSeeds)
{
    struct Case {
        uint64_t seed;
        std::vector<double> draws;
    };
    const Case cases[] = {
        {42, {0.5682303262874484, 0.22546342853456736, 0.4128383183851838}},  // restart 0 of every clustering
        {1042, {0.5687463209033012}},                                        // restart 1 of the day engine
        {1039, {0.5337447728961706, 0.7110199676826596, 0.3198014427907765}},  // restart 1 of segment-days
    };
    for (const auto& c : cases) {
        th::Lcg gen(c.seed);
        for (double expected : c.draws) EXPECT_DOUBLE_EQ(gen.draw(), expected) << "seed " << c.seed;
    }
    // With 10 rows, the first centre of restarts 0 and 1 is row 5 under both rules.
    std::vector<double> z(10);
    std::iota(z.begin(), z.end(), 0.0);
    for (const auto* rule : {&th::kDayRule, &th::kSegmentRule})
        for (uint64_t r : {0, 1}) {
            th::Lcg gen(rule->seed_base + rule->seed_step * r);
            EXPECT_EQ(th::kmeanspp_seed(z, 10, 1, 1, *rule, gen)[0], 5.0);
        }
}

TEST(ThemeDayClustering, DegenerateDays)
{
    // All valid rows equal: one theme, every other cluster empty, inertia 0.
    th::Matrix same(6, 4, 1.5);
    auto r = th::cluster_rows(same, 3);
    EXPECT_EQ(r.k, 3u);
    EXPECT_TRUE(std::all_of(r.labels.begin(), r.labels.end(), [](uint64_t l) { return l == 0; }));
    EXPECT_EQ(r.stats.count, (std::vector<double>{6, 0, 0}));

    // k = 0 forms one cluster; a day without usable rows gives the empty result.
    auto x = random_matrix(5, 4, 1);
    auto one = th::cluster_rows(x, 0);
    EXPECT_EQ(one.k, 1u);
    EXPECT_EQ(one.centers.rows, 1u);
    for (double c : one.centers.v) EXPECT_NEAR(c, 0.0, 1e-12);
    th::Matrix nan_day(3, 4, kNaN);
    auto empty = th::cluster_rows(nan_day, 4);
    EXPECT_EQ(empty.k, 0u);
    EXPECT_EQ(empty.labels, std::vector<uint64_t>(3, th::kExcluded));
    EXPECT_EQ(empty.centers.rows, 1u);
    EXPECT_EQ(empty.centers.v, std::vector<double>(4, 0.0));
    EXPECT_EQ(empty.features.rows, 0u);
    EXPECT_TRUE(empty.valid_indices.empty());
    EXPECT_TRUE(empty.stats.count.empty());
}

TEST(ThemeDayClustering, ExcludedRowsAndWarmStarts)
{
    auto x = random_matrix(30, 5, 2);
    // A row with one NaN is excluded and takes no part in the others' standardisation.
    auto with_nan = x;
    with_nan.v[7 * 5 + 2] = kNaN;
    th::Matrix without(29, 5);
    for (size_t i = 0, j = 0; i < 30; ++i)
        if (i != 7) std::copy_n(x.row(i), 5, without.row(j++));
    auto a = th::cluster_rows(with_nan, 4), b = th::cluster_rows(without, 4);
    EXPECT_EQ(a.labels[7], th::kExcluded);
    a.labels.erase(a.labels.begin() + 7);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.centers.v, b.centers.v);

    // Warm centres of the wrong length change nothing; identical days chain to identical results.
    auto plain = th::cluster_rows(x, 4);
    std::vector<double> wrong(7, 0.0);
    auto warm_wrong = th::cluster_single_day_cached_warmstart(x, 4, &wrong);
    EXPECT_EQ(plain.labels, warm_wrong.labels);
    EXPECT_EQ(plain.centers.v, warm_wrong.centers.v);
    auto chain = th::cluster_days_chained({x, x}, 4);
    EXPECT_EQ(chain[1].labels, chain[0].labels);
    EXPECT_EQ(chain[1].centers.v, chain[0].centers.v);
}

TEST(ThemeClusterStats, FiniteValuesAndLabelsOutOfRange)
{
    th::Matrix x(4, 4, 1.0);
    x.v[0] = kNaN;   // cluster 0: its only row has a NaN return
    x.v[4] = 2.0;    // cluster 1: one row
    x.v[8] = 3.0;    // rows 2 and 3 carry labels outside the clusters
    const std::vector<uint64_t> labels = {0, 1, 2, th::kExcluded};
    auto s = th::compute_cluster_stats(x, labels, 2);
    EXPECT_EQ(s.count, (std::vector<double>{1, 1}));
    EXPECT_EQ(s.mean_daily_return, (std::vector<double>{0, 2}));
    EXPECT_EQ(s.std_daily_return, (std::vector<double>{0, 0}));
    EXPECT_EQ(s.sum_log_total_amt, (std::vector<double>{1, 1}));
}

TEST(ThemeDistances, Metrics)
{
    for (const char* name : {"Cosine", "", "MAHALANOBIS", "euclidean", "manhattan"})
        EXPECT_EQ(th::metric_from_name(name), th::Metric::Euclidean) << name;
    const th::Matrix a(3, 2, std::vector<double>{0, 0, 1, 2, -1, -2});
    const th::Matrix b(1, 2, std::vector<double>{2, 4});
    auto cos = th::distance_matrix(a, b, th::Metric::Cosine, th::CosineRule::ZeroBelowFloor);
    EXPECT_EQ(cos.v, (std::vector<double>{1.0, 0.0, 2.0}));
    // A NaN norm: the single-set rule passes it on, the batch rule falls back to 1.
    const th::Matrix n(1, 2, std::vector<double>{kNaN, 1});
    EXPECT_TRUE(std::isnan(th::distance_matrix(n, b, th::Metric::Cosine, th::CosineRule::ZeroBelowFloor).v[0]));
    EXPECT_EQ(th::distance_matrix(n, b, th::Metric::Cosine, th::CosineRule::OnlyAboveFloor).v[0], 1.0);
    // Pooled rows differing in one column: no Euclidean fallback, distances scaled by that column's variance.
    const th::Matrix p(1, 2, std::vector<double>{1, 5}), q(2, 2, std::vector<double>{3, 5, 2, 5});
    auto m = th::distance_matrix(p, q, th::Metric::Mahalanobis, th::CosineRule::ZeroBelowFloor);
    EXPECT_NEAR(m.v[0], 2.0 / std::sqrt(1.0 + 1e-6), 1e-12);
    EXPECT_NEAR(m.v[1], 1.0 / std::sqrt(1.0 + 1e-6), 1e-12);
}

TEST(ThemeDistances, ThresholdGivesNewThemes)
{
    // Four centres whose columns each have population std 0.5: reference = 0.5 * 2 / 4 = 0.25.
    const th::Matrix cur(4, 4, std::vector<double>{.5, .5, .5, .5, -.5, -.5, -.5, -.5, .5, -.5, .5, -.5, -.5, .5, -.5, .5});
    const th::Matrix prev(2, 4, std::vector<double>{.8, .5, .5, .5, -.25, -.5, -.5, -.5});
    std::vector<uint64_t> mapping = {0, 1, 0, 0};
    th::assign_new_themes(mapping, cur, prev, th::Metric::Euclidean, th::CosineRule::ZeroBelowFloor, 0.5);
    // 0.3 away: new theme; exactly 0.25: kept; the last two are far from both: new themes.
    EXPECT_EQ(mapping, (std::vector<uint64_t>{2, 1, 3, 4}));
}

TEST(ThemeAlignment, HungarianIsOptimal)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const size_t n = 5;
        std::vector<double> cost(n * n);
        for (auto& c : cost) c = u(gen);
        auto col = th::hungarian(cost, n);
        std::vector<size_t> perm(n);
        std::iota(perm.begin(), perm.end(), size_t{0});
        double best = 1e300;
        do {
            double s = 0;
            for (size_t i = 0; i < n; ++i) s += cost[i * n + perm[i]];
            best = std::min(best, s);
        } while (std::next_permutation(perm.begin(), perm.end()));
        double got = 0;
        for (size_t i = 0; i < n; ++i) got += cost[i * n + col[i]];
        EXPECT_NEAR(got, best, 1e-12);
    }
    // Non-finite costs end the search instead of looping.
    std::vector<double> bad(9, kNaN);
    auto col = th::hungarian(bad, 3);
    std::sort(col.begin(), col.end());
    EXPECT_EQ(col, (std::vector<size_t>{0, 1, 2}));
}

TEST(ThemeNames, ThresholdText)
{
    const std::pair<double, const char*> cases[] = {
        {-0.5, "None"},  {-1e-300, "None"}, {-std::numeric_limits<double>::infinity(), "None"},
        {0.0, "0"},      {-0.0, "-0"},      {0.5, "0.5"},
        {2.0, "2"},      {1.5, "1.5"},      {0.25, "0.25"},
        {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {123.456, "123.456"},
        {kNaN, "NaN"},   {std::numeric_limits<double>::infinity(), "inf"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(th::threshold_text(t), text) << t;
}

TEST(ThemeSegmentClustering, RanksAndSoftAssignment)
{
    const std::vector<double> v = {3.0, 1.0, 1.0, kNaN, 2.0};
    const std::vector<uint64_t> l = {0, 0, 0, 0, 1};
    auto r = th::rank_percentile(v, l, 2);
    EXPECT_EQ(r[1], 0.0);  // equal values: the lower stock first
    EXPECT_EQ(r[2], 0.5);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_TRUE(std::isnan(r[3]));
    EXPECT_EQ(r[4], 0.5);  // alone in its cluster

    const double one[] = {0.7};
    auto a = th::top5_from_dists(one, 1);
    EXPECT_EQ(a.top_dists[0], 0.7);
    EXPECT_EQ(a.top_probs[0], 1.0);
    EXPECT_TRUE(std::isnan(a.top_dists[1]) && std::isnan(a.top_probs[4]));
    EXPECT_EQ(a.second, 0u);
    const double two[] = {1.0, 1.0, 0.5};
    auto b = th::top5_from_dists(two, 3);
    EXPECT_EQ(b.second, 0u);  // ties keep the lower theme first
    EXPECT_NEAR(b.probs[2] + b.probs[0] + b.probs[1], 1.0, 1e-15);
}

namespace {
// One day of n_minutes x n_stocks x 34 fields, every field 1 unless set.
struct Day {
    size_t minutes, stocks;
    std::vector<double> v;
    Day(size_t m, size_t s) : minutes(m), stocks(s), v(m * s * th::kSegmentFields, 1.0) {}
    double& at(size_t m, size_t s, size_t f) { return v[(m * stocks + s) * th::kSegmentFields + f]; }
    th::DayBlock block() const { return {v.data(), minutes, stocks, th::kSegmentFields}; }
};
}  // namespace

TEST(ThemeSegmentFeatures, EdgeCases)
{
    Day day(5, 3);
    for (size_t m = 0; m < 5; ++m) day.at(m, 0, 4) = 1.0 + static_cast<double>(m % 3);  // amounts 1 2 3 1 2
    day.at(0, 1, 1) = 10.0;
    day.at(1, 1, 1) = kNaN;  // a gap in the closes: one return spans it
    day.at(2, 1, 1) = 11.0;
    for (size_t m = 3; m < 5; ++m) day.at(m, 1, 1) = -1.0;
    day.at(0, 2, 4) = -5.0;  // negative amounts count as 0
    auto f = th::extract_segment_day(day.block(), 0, 3, 8, 3);
    EXPECT_DOUBLE_EQ(f.big_amt_share[0], 3.0 / 6.0);  // amounts 1, 2, 3: median 2
    EXPECT_EQ(f.intraday_vol[1], 0.0);                 // exactly one return
    EXPECT_DOUBLE_EQ(f.ret[1], 11.0 / 1.0 - 1.0);
    EXPECT_EQ(f.amount[2], 2.0);
    // 8 buckets over 3 minutes: the empty ones carry NaN but 0 imbalance and 0 amount share.
    for (size_t j : {0, 1, 3, 4, 6}) {
        EXPECT_TRUE(std::isnan(f.ret_path[j])) << j;
        EXPECT_EQ(f.imb_12_13_path[j], 0.0);
        EXPECT_EQ(f.amt_share_path[j], 0.0);
    }
    // A segment without minutes: amount and imbalance 0, the rest NaN.
    auto e = th::extract_segment_day(day.block(), 4, 4, 6, 17);
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(e.amount[s], 0.0);
        EXPECT_EQ(e.imb_12_13[s], 0.0);
        EXPECT_TRUE(std::isnan(e.ret[s]) && std::isnan(e.log_amt[s]) && std::isnan(e.book_pressure[s]));
        EXPECT_TRUE(std::isnan(e.vol_path[s * 6]));
        EXPECT_EQ(e.imb_12_13_path[s * 6], 0.0);
    }
    auto cl = th::cluster_segment_day(e, 5);
    EXPECT_EQ(cl.n_clusters, 0u);
    EXPECT_TRUE(cl.distances.empty() && std::isnan(cl.ret_rank[0]));
}

TEST(ThemeMinuteFeatures, EmptyAndShortSegments)
{
    Day day(6, 1);
    for (size_t m = 0; m < 6; ++m) day.at(m, 0, 1) = 10.0 + static_cast<double>(m);
    day.at(5, 0, 18) = kNaN;  // the last level-1 volumes come from the latest finite minute
    day.at(4, 0, 19) = 7.0;
    auto [f, micro] = th::minute_segment_features(day.block(), 3, 3);
    EXPECT_TRUE(std::isnan(f(0, 0)));  // no close
    EXPECT_EQ(f(0, 1), 0.0);
    EXPECT_TRUE(std::isnan(f(0, 2)));
    EXPECT_EQ(f(0, 3), 0.0);
    EXPECT_EQ(f(0, 6), 0.5);
    EXPECT_TRUE(std::isnan(f(0, 7)) && std::isnan(f(0, 9)));
    EXPECT_EQ(f(0, 10), 1.0);  // minute end - 1 = 2
    EXPECT_TRUE(std::isnan(micro(0, 2)) && std::isnan(micro(0, 5)));
    for (size_t c : {0, 1, 3, 4, 6, 7}) EXPECT_EQ(micro(0, c), 0.0) << c;
    auto [g, unused] = th::minute_segment_features(day.block(), 0, 6);
    EXPECT_EQ(g(0, 11), 7.0);  // field 19 read at the minute of the last finite field 18
    EXPECT_DOUBLE_EQ(g(0, 0), 15.0 / 1.0 - 1.0);
}
