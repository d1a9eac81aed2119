/*
 * Turns each order-book snapshot into 18 features: volume-weighted centroid offsets from the mid
 * price, level imbalances, spread, depth, and centroids of price slices around the mid.
 * compute_affine_centroid first requires the other three books to have at least as many snapshots
 * as bid_prices. For each snapshot it gives all-NaN values when a side lacks a positive best price
 * or usable levels, and uses valid_levels to pick each side's levels. compute_ts_stats condenses
 * one resulting series into eight summary numbers.
 */
#include "affine_centroid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qv::affine_centroid {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kLevels = 10;
// Absolute price distances from the mid that bound each slice.
constexpr double kSliceWidths[4] = {0.01, 0.03, 0.05, 0.1};

struct Level {
    double p, v;
};

// The valid levels of one side; a positive price without its volume is refused rather than read past the row.
qv::Result<std::vector<Level>> valid_levels(const std::vector<double>& prices, const std::vector<double>& vols,
                                            size_t snapshot, const char* vol_name) {
    std::vector<Level> out;
    const size_t depth = std::min(prices.size(), kLevels);
    for (size_t l = 0; l < depth; ++l) {
        // Non-positive or NaN prices are skipped silently; positive prices with non-positive
        // volume are dropped without error.
        if (!(prices[l] > 0)) continue;
        if (l >= vols.size())
            return qv::value_error("第" + std::to_string(snapshot) + "个快照的" + vol_name + "只有" +
                                   std::to_string(vols.size()) + "档, 缺少第" + std::to_string(l + 1) +
                                   "档(价格为正)的成交量");
        if (vols[l] > 0) out.push_back({prices[l], vols[l]});
    }
    return out;
}

}  // namespace

qv::Result<std::vector<std::vector<double>>> compute_affine_centroid(const Book& bp, const Book& bv, const Book& ap,
                                                                     const Book& av) {
    const size_t S = bp.size();
    const std::pair<const Book*, const char*> others[3] = {{&bv, "bid_vols"}, {&ap, "ask_prices"}, {&av, "ask_vols"}};
    for (const auto& [book, name] : others)
        if (book->size() < S)
            return qv::value_error(std::string(name) + "的快照数(" + std::to_string(book->size()) +
                                   ")少于bid_prices的快照数(" + std::to_string(S) + ")");
    // Feature-major layout: out[feature][snapshot], one value per snapshot in every feature.
    std::vector<std::vector<double>> out(kFeatures);
    for (auto& f : out) f.reserve(S);
    auto all_nan = [&] {
        for (auto& f : out) f.push_back(kNaN);
    };
    for (size_t j = 0; j < S; ++j) {
        if (bp[j].empty() || ap[j].empty() || bp[j][0] <= 0 || ap[j][0] <= 0) {
            all_nan();
            continue;
        }
        auto bids = valid_levels(bp[j], bv[j], j, "bid_vols");
        // A malformed snapshot aborts the whole call, not just that snapshot.
        if (!bids) return std::move(bids).error();
        auto asks = valid_levels(ap[j], av[j], j, "ask_vols");
        if (!asks) return std::move(asks).error();
        if (bids->empty() || asks->empty()) {
            all_nan();
            continue;
        }
        const double mid = (bp[j][0] + ap[j][0]) * 0.5;
        double VB = 0, VA = 0, PB = 0, PA = 0;
        for (const Level& l : *bids) VB += l.v, PB += l.p * l.v;
        for (const Level& l : *asks) VA += l.v, PA += l.p * l.v;
        // Both divisors are positive because each side kept at least one level with positive
        // volume.
        const double cb = PB / VB, ca = PA / VA;
        double q[kLevels];
        // Uses raw volumes at each level index regardless of price validity; a level is NaN past
        // the shorter side or when either volume is not positive. For example, bid 300 and ask 100
        // give 0.5.
        const size_t nv = std::min(bv[j].size(), av[j].size());
        for (size_t l = 0; l < kLevels; ++l) {
            q[l] = kNaN;
            if (l < nv && bv[j][l] > 0 && av[j][l] > 0) q[l] = (bv[j][l] - av[j][l]) / (bv[j][l] + av[j][l]);
        }
        double sc[4];
        for (size_t k = 0; k < 4; ++k) {
            const double w = kSliceWidths[k];
            double sb = 0, tb = 0, sa = 0, ta = 0;
            for (const Level& l : *bids)
                if (l.p >= mid - w) sb += l.v, tb += l.p * l.v;
            for (const Level& l : *asks)
                if (l.p <= mid + w) sa += l.v, ta += l.p * l.v;
            // A side with no volume inside the slice counts at the mid price. With mid 10.00 and w
            // = 0.01, bids at 9.995 and no asks give ((9.995 + 10.00)/2 - 10.00)/0.01 = -0.25; the
            // value is NaN when both sides are empty.
            if (sb + sa > 0) {
                const double bc = sb > 0 ? tb / sb : mid;
                const double ac = sa > 0 ? ta / sa : mid;
                sc[k] = ((bc + ac) * 0.5 - mid) / w;
            } else {
                sc[k] = kNaN;
            }
        }
        const double g = (cb + ca) * 0.5 - mid;
        // Level-1 volumes exist here because valid_levels refuses a positive best price without
        // its volume.
        const double b1 = bv[j][0], a1 = av[j][0];
        const double vals[kFeatures] = {g,
                                        g / mid,
                                        cb - mid,
                                        ca - mid,
                                        b1 + a1 > 0 ? (b1 - a1) / (b1 + a1) : kNaN,
                                        (VB - VA) / (VB + VA),
                                        q[0], q[1], q[2], q[3], q[4], q[5],
                                        ap[j][0] - bp[j][0],
                                        VB + VA,
                                        sc[0], sc[1], sc[2], sc[3]};
        for (size_t i = 0; i < kFeatures; ++i) out[i].push_back(vals[i]);
    }
    return out;
}

// Drops non-finite values first and needs five left. std divides by n, and the early and late
// blocks are the first and third of three blocks of n/3 values. For n = 7, t = 2 and the blocks
// are v[0..1] and v[4..5]. A block of one value gives NaN std.
std::vector<double> compute_ts_stats(const std::vector<double>& series) {
    std::vector<double> v;
    for (double x : series)
        if (std::isfinite(x)) v.push_back(x);
    const size_t n = v.size();
    if (n < 5) return {};
    const double nd = static_cast<double>(n);
    double sum = 0, abs_sum = 0;
    size_t pos = 0;
    for (double x : v) sum += x, abs_sum += std::fabs(x), pos += x > 0;
    const double mean = sum / nd;
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const size_t t = n / 3;
    auto block = [&](size_t from, double& bm, double& bs) {
        double s = 0;
        for (size_t i = from; i < from + t; ++i) s += v[i];
        bm = s / static_cast<double>(t);
        double q = 0;
        for (size_t i = from; i < from + t; ++i) q += (v[i] - bm) * (v[i] - bm);
        bs = t == 1 ? kNaN : std::sqrt(q / static_cast<double>(t));
    };
    double em, es, lm, ls;
    block(0, em, es);
    block(2 * t, lm, ls);
    return {mean, std::sqrt(ss / nd), abs_sum / nd, static_cast<double>(pos) / nd, em, es, lm, ls};
}

}  // namespace qv::affine_centroid
