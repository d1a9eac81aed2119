/*
 * Implements per-date factor grouping and per-date rank correlation. Both entry points first
 * bucket the rows that have no NaN by date, using a hash map from date to bucket index. Buckets
 * are kept in first-seen order. factor_grouping then sorts and numbers each bucket in parallel on
 * the shared pool. factor_correlation_by_date walks the buckets sequentially with reused scratch
 * vectors, then sorts its per-date records by date. Rank correlation is a Pearson correlation
 * computed on get_ranks' average ranks.
 */
#include "grouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "common/pool.hpp"

namespace qv::grouping {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Stable-sorts indices by value, then gives each run [a, b) of equal values the mean of its
// 1-based positions, (a+b+1)/2. For {3,1,3}, the order is {1,0,2}: the 1 gets rank 1 and both 3s
// get (1+3+1)/2 = 2.5.
std::vector<double> get_ranks(std::span<const double> v) {
    const size_t k = v.size();
    std::vector<size_t> order(k);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> ranks(k);
    for (size_t a = 0; a < k;) {
        size_t b = a + 1;
        while (b < k && v[order[b]] == v[order[a]]) ++b;
        double r = static_cast<double>(a + b + 1) / 2.0;
        for (size_t p = a; p < b; ++p) ranks[order[p]] = r;
        a = b;
    }
    return ranks;
}

// Uses x's length for both sides, so callers must pass equal lengths. Computes (kΣxy −
// ΣxΣy)/sqrt((kΣx² − (Σx)²)(kΣy² − (Σy)²)); u is zero when either side's ranks are all tied. For x
// = {1,2} and y = {2,1}: (8 − 9)/sqrt(1·1) = −1.
double calculate_rank_correlation(std::span<const double> x, std::span<const double> y) {
    const size_t k = x.size();
    if (k < 2) return kNaN;
    std::vector<double> rx = get_ranks(x), ry = get_ranks(y);
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < k; ++i) {
        sx += rx[i];
        sy += ry[i];
        sxx += rx[i] * rx[i];
        syy += ry[i] * ry[i];
        sxy += rx[i] * ry[i];
    }
    const double t = static_cast<double>(k);
    double u = (t * sxx - sx * sx) * (t * syy - sy * sy);
    if (u == 0.0) return kNaN;
    return (t * sxy - sx * sy) / std::sqrt(u);
}

Result<std::vector<int32_t>> factor_grouping(std::span<const int64_t> dates, std::span<const double> factors,
                                             uint64_t groups_num) {
    if (dates.size() != factors.size()) return value_error("dates and factors must have the same length");
    const size_t n = dates.size();
    std::vector<int32_t> out(n, 0);
    // With groups_num 0 or no rows, every entry stays 0; rows with a NaN factor are skipped below
    // and also keep 0.
    if (groups_num == 0 || n == 0) return out;

    std::unordered_map<int64_t, size_t> index;
    std::vector<std::vector<std::pair<size_t, double>>> groups;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(factors[i])) continue;
        auto [it, fresh] = index.try_emplace(dates[i], groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].emplace_back(i, factors[i]);
    }
    // Group numbers never exceed the group's size, and a group never exceeds the input, so they fit
    // in 32 bits whenever the input's length does.
    const uint64_t cap = std::min<uint64_t>(groups_num, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
    // Each task sorts only its own bucket, and every row belongs to exactly one bucket, so the
    // parallel writes to out never overlap.
    pool::shared_arena().parallel_for(0, groups.size(), [&](size_t g) {
        auto& members = groups[g];
        // The stable sort keeps input order among equal factors, so tied values can be split
        // across adjacent groups.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        const size_t c = members.size();
        // The group width is round(c/groups_num), at least 1, and the group number is k/width + 1,
        // capped. For c = 100 and 3 groups, the width is 33 and the last row would be group 4, so
        // it is capped to 3, leaving 34 rows in group 3. For c = 25 and 10 groups, the width is 3
        // and only groups 1 to 9 are used.
        double per = std::round(static_cast<double>(c) / static_cast<double>(groups_num));
        const uint64_t size = std::max<uint64_t>(per < 1.0 ? 1 : static_cast<uint64_t>(per), 1);
        for (size_t k = 0; k < c; ++k) {
            uint64_t group = std::min<uint64_t>(k / size + 1, cap);
            // Each task writes only its own members' slots.
            out[members[k].first] = static_cast<int32_t>(group);
        }
    });
    return out;
}

Result<DateCorrelations> factor_correlation_by_date(std::span<const int64_t> dates, std::span<const double> ret,
                                                    std::span<const double> fac) {
    if (dates.size() != ret.size() || dates.size() != fac.size())
        return value_error("dates, ret, and fac must have the same length");
    // keys records each bucket's date in first-seen order, parallel to groups; a row with NaN in
    // either value never enters a bucket.
    std::unordered_map<int64_t, size_t> index;
    std::vector<int64_t> keys;
    std::vector<std::vector<std::pair<double, double>>> groups;
    for (size_t i = 0; i < dates.size(); ++i) {
        if (std::isnan(ret[i]) || std::isnan(fac[i])) continue;
        auto [it, fresh] = index.try_emplace(dates[i], groups.size());
        if (fresh) {
            groups.emplace_back();
            keys.push_back(dates[i]);
        }
        groups[it->second].emplace_back(ret[i], fac[i]);
    }
    struct Record {
        int64_t date;
        double full, low, high;
    };
    std::vector<Record> records;
    records.reserve(groups.size());
    std::vector<double> x, y, sorted;
    // Refills the shared x and y buffers with the pairs whose factor passes keep, so no allocation
    // happens per date once the buffers have grown; fewer than two kept pairs give NaN.
    const auto half = [&](const std::vector<std::pair<double, double>>& pairs, auto keep) {
        x.clear();
        y.clear();
        for (const auto& [r, f] : pairs)
            if (keep(f)) {
                x.push_back(r);
                y.push_back(f);
            }
        return x.size() < 2 ? kNaN : calculate_rank_correlation(x, y);
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto& pairs = groups[g];
        const size_t c = pairs.size();
        // A date with one valid row yields NaN in all three columns; a date whose rows all had NaN
        // does not appear in the output at all.
        if (c <= 1) {
            records.push_back({keys[g], kNaN, kNaN, kNaN});
            continue;
        }
        sorted.clear();
        for (const auto& p : pairs) sorted.push_back(p.second);
        std::sort(sorted.begin(), sorted.end());
        // Rows exactly equal to the median fall in neither half. For factors {1,2,3} the median is
        // 2, so low and high each keep one row and both come out NaN.
        const double median = c % 2 == 1 ? sorted[c / 2] : (sorted[c / 2 - 1] + sorted[c / 2]) * 0.5;
        double full = half(pairs, [](double) { return true; });
        double low = half(pairs, [median](double f) { return f < median; });
        double high = half(pairs, [median](double f) { return f > median; });
        records.push_back({keys[g], full, low, high});
    }
    // Dates are unique after bucketing, so this sort fully determines the output order.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.date < b.date; });
    DateCorrelations out;
    for (const auto& r : records) {
        out.dates.push_back(r.date);
        out.full.push_back(r.full);
        out.low.push_back(r.low);
        out.high.push_back(r.high);
    }
    return out;
}

}  // namespace qv::grouping
