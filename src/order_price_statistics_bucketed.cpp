/*
 * Groups trades or orders by equal-width volume buckets and runs the shared group kernel on each
 * bucket. create_volume_buckets maps each volume to its bucket centre, and sort_by_bucket_and_time
 * orders positions by (bucket, time). run_buckets gathers the columns into that order, splits it
 * into runs with find_bucketed_volume_ranges, and fills tables by sorted position using one
 * Workspace. The two public entry points then scatter those rows back: to input order for trades,
 * and through the order book to each trade's bid or ask order for the v2 order version.
 */
#include "order_price_statistics_bucketed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qv::order_price_statistics_bucketed {

namespace ops = qv::order_price_statistics;

Result<std::vector<double>> create_volume_buckets(std::span<const double> volumes, uint64_t num_buckets)
{
    // The output starts as a copy, so every early return hands back the volumes unchanged; fewer
    // than two volumes return before the NaN check runs.
    std::vector<double> out(volumes.begin(), volumes.end());
    if (volumes.size() < 2) return out;
    if (auto st = same_volume::check_sort_keys(volumes, "volume"); !st) return std::move(st).error();
    std::vector<double> sorted(volumes.begin(), volumes.end());
    std::sort(sorted.begin(), sorted.end());
    // Counting starts at 1 for the first sorted value and adds one at each change, e.g. 5, 5, 7
    // gives 2.
    uint64_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] != sorted[i - 1]) ++distinct;
    const double lo = sorted.front(), hi = sorted.back();
    // Bucketing happens only when it merges something: with no more distinct volumes than buckets,
    // or all volumes equal (which would make the width zero), each volume is its own bucket value.
    if (distinct <= num_buckets || hi == lo) return out;
    const double width = (hi - lo) / static_cast<double>(num_buckets);
    const uint64_t top = num_buckets - 1;  // num_buckets 0: width is infinite and every index is 0
    for (double& v : out) {
        // Example: num_buckets 2 and volumes 100, 150, 300 give width 100; 100 and 150 have q
        // below 1, so index 0 and value 150, while 300 has q 2, is clamped to index 1 by top and
        // gets value 250, so the maximum lands in the last bucket rather than one past it.
        const double q = (v - lo) / width;
        uint64_t i = 0;
        if (q >= 1.0) {  // also false for NaN
            const double f = std::floor(q);
            // A floor too large for uint64_t saturates to its maximum instead of being converted,
            // and the clamp to top follows.
            i = f >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f);
        }
        i = std::min(i, top);
        v = lo + width * (static_cast<double>(i) + 0.5);
    }
    return out;
}

std::vector<VolumeRange> find_bucketed_volume_ranges(std::span<const double> values)
{
    std::vector<VolumeRange> runs;
    if (values.empty()) return runs;
    std::size_t start = 0;
    for (std::size_t j = 1; j < values.size(); ++j) {
        // Each value is compared with the run's first value rather than the previous one, so a
        // chain of small steps still closes the run once it drifts past the tolerance from its
        // start.
        if (std::fabs(values[j] - values[start]) > kBucketTolerance) {  // a NaN difference closes nothing
            runs.push_back({values[start], start, j});
            start = j;
        }
    }
    // The last run is closed after the loop, so any non-empty input yields at least one run and
    // the runs cover every index.
    runs.push_back({values[start], start, values.size()});
    return runs;
}

Result<std::vector<std::size_t>> sort_by_bucket_and_time(std::span<const double> bucket,
                                                         std::span<const double> time)
{
    std::vector<std::size_t> order(bucket.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Both keys are checked before sorting, because a NaN would break the strict ordering
    // std::sort needs.
    if (auto st = same_volume::check_sort_keys(bucket, "bucket value"); !st) return std::move(st).error();
    if (auto st = same_volume::check_sort_keys(time, "time"); !st) return std::move(st).error();
    if (order.size() > 1)
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return bucket[a] < bucket[b] || (bucket[a] == bucket[b] && time[a] < time[b]);
        });
    return order;
}

namespace {

// Lays the members out in (bucket, time) order, runs the kernel on each bucket run and returns the
// tables by sorted position together with the sorted order.
struct SortedRun {
    std::vector<std::size_t> order;
    PriceTables tables;
};

Result<SortedRun> run_buckets(std::span<const double> volume, std::span<const double> time,
                              std::span<const double> price, std::span<const ops::Side> side, uint64_t min_count,
                              ops::Pick pick, ops::KernelRule rule, uint64_t num_buckets)
{
    auto bucket = create_volume_buckets(volume, num_buckets);
    if (!bucket) return std::move(bucket).error();
    auto order = sort_by_bucket_and_time(*bucket, time);
    if (!order) return std::move(order).error();
    const std::size_t n = volume.size();
    // Each column is copied into processing order so the kernel sees every bucket as one
    // contiguous stretch [start, end).
    std::vector<double> sb(n), st(n), sp(n);
    std::vector<ops::Side> ss(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t i = (*order)[p];
        sb[p] = (*bucket)[i];
        st[p] = time[i];
        sp[p] = price[i];
        ss[p] = side[i];
    }
    // Tables are indexed by sorted position; order is kept so callers can map position p back to
    // original index order[p].
    SortedRun r{std::move(*order), PriceTables(n)};
    // One Workspace serves every bucket, reusing its lists between groups.
    ops::Workspace ws;
    const ops::Members members{st, sp, ss};
    for (const auto& run : find_bucketed_volume_ranges(sb))
        ops::compute_group(members, run.start, run.end, min_count, pick, rule, r.tables, ws);
    return r;
}

}  // namespace

Result<PriceTables> trade_price_statistics_bucketed(const ops::TradeColumns& c, uint64_t min_count,
                                                    std::string_view use_flag, uint64_t num_buckets,
                                                    const ops::TradeVersion& v)
{
    auto in = ops::prepare_trades(c, use_flag, v);
    if (!in) return std::move(in).error();
    const std::size_t n = c.volume.size();
    // price is cut to its first n entries so the kernel's price column matches the volume length.
    auto r = run_buckets(c.volume, in->time, c.price.first(n), in->side, min_count, in->pick, v.kernel, num_buckets);
    if (!r) return std::move(r).error();
    // order[p] is the input index of sorted position p, so scattering with it gives one row per
    // trade in input order.
    return PriceTables::scatter(r->tables, r->order, n);
}

Result<PriceTables> order_price_statistics_v2_bucketed(const ops::OrderColumns& c, uint64_t min_count,
                                                       std::string_view use_flag, uint64_t num_buckets)
{
    auto time = ops::prepare_orders(c);
    if (!time) return std::move(time).error();
    auto pick = ops::parse_use_flag(use_flag, ops::UseFlagRule::AnyOtherIsAll);
    if (!pick) return std::move(pick).error();
    const auto book = ops::build_aggregated_orders(c, *time);
    const std::size_t m = book.orders.size();
    std::vector<double> ov(m), ot(m), op(m);
    std::vector<ops::Side> os(m);
    for (std::size_t i = 0; i < m; ++i) {
        ov[i] = book.orders[i].volume;
        ot[i] = book.orders[i].time;
        op[i] = book.orders[i].price;
        // The book marks each order only as buy or sell, so no aggregated order has side Other
        // here.
        os[i] = book.orders[i].buy ? ops::Side::Buy : ops::Side::Sell;
    }
    auto r = run_buckets(ov, ot, op, os, min_count, *pick, ops::kTwoPassRule, num_buckets);
    if (!r) return std::move(r).error();
    // per_order rows are in first-appearance order, the positions book.index holds.
    const PriceTables per_order = PriceTables::scatter(r->tables, r->order, m);
    const std::size_t n = c.volume.size();
    PriceTables out(n);
    auto copy_row = [&](int64_t number, std::size_t i) {
        if (number == 0) return;
        // Every non-zero number in either column was entered in the book, so at() finds it.
        const std::size_t o = book.index.at(number);
        std::copy_n(per_order.means.begin() + o * ops::kLevels, ops::kLevels, out.means.begin() + i * ops::kLevels);
        std::copy_n(per_order.stds.begin() + o * ops::kLevels, ops::kLevels, out.stds.begin() + i * ops::kLevels);
    };
    // A trade whose two numbers are both zero keeps its NaN row.
    for (std::size_t i = 0; i < n; ++i) {
        copy_row(c.ask_order[i], i);
        copy_row(c.bid_order[i], i);  // the bid order's row wins
    }
    return out;
}

}  // namespace qv::order_price_statistics_bucketed
