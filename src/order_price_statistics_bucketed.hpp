// Volume buckets and the statistics that group trades (or orders) by the bucket of their volume.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "order_price_statistics.hpp"

namespace qv::order_price_statistics_bucketed {

using order_price_statistics::PriceTables;
using same_volume::VolumeRange;

// A run closes where a value is more than this (float64 epsilon, absolute) from the run's first value.
inline constexpr double kBucketTolerance = 2.220446049250313e-16;

// One bucket value per volume: the centre of its equal-width bucket between the smallest and largest volume
// when there are more distinct volumes than `num_buckets`, else the volume itself. NaN volumes (two or
// more volumes) are refused, since counting the distinct values orders them.
Result<std::vector<double>> create_volume_buckets(std::span<const double> volumes, uint64_t num_buckets);

// Runs of values within kBucketTolerance of the run's first value, in the given order.
std::vector<VolumeRange> find_bucketed_volume_ranges(std::span<const double> values);

// Positions 0..n-1 ordered by (bucket value, time), unstable; NaN keys refused.
Result<std::vector<std::size_t>> sort_by_bucket_and_time(std::span<const double> bucket,
                                                         std::span<const double> time);

// Trades grouped by bucket over the whole day; `v` is the base version's rule (bucketed) or version 3's
// (bucketed_v3). One row per trade in input order.
Result<PriceTables> trade_price_statistics_bucketed(const order_price_statistics::TradeColumns& c, uint64_t min_count,
                                                    std::string_view use_flag, uint64_t num_buckets,
                                                    const order_price_statistics::TradeVersion& v);

// Orders grouped by the bucket of their total volume; one row per trade: its bid order's row, else its ask
// order's row, else NaN.
Result<PriceTables> order_price_statistics_v2_bucketed(const order_price_statistics::OrderColumns& c,
                                                       uint64_t min_count, std::string_view use_flag,
                                                       uint64_t num_buckets);

}  // namespace qv::order_price_statistics_bucketed
