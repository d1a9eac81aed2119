// Repeats of a trade within a short time window: group numbering and follow-volume sums.
// Two floats are the same when they differ by less than 1e-10 (NaN and infinities never are).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series {

inline constexpr double kSameTolerance = 1e-10;

struct FollowInput {
    View1<double> times, prices, volumes;
    std::optional<View1<int64_t>> flags;  // the flag variants also require equal flags
    double time_window = 0.1;
};

// Group ids from 1 in opening order; 0 for a trade with a non-finite price or volume.
Result<std::vector<int32_t>> mark_follow_groups(const FollowInput& in);

struct FollowSumOptions {
    bool check_price = true;
    double filter_ratio = 0.0;
    std::optional<double> timeout_seconds;
};
// Own volume plus its repeats' volumes, NaN without repeats and for the last trade; the most frequent
// volumes masked by filter_ratio; a list of NaN when the limit expires.
Result<std::vector<double>> find_follow_volume_sum_same_price(const FollowInput& in, const FollowSumOptions& opt);

// Same price, volume and flag; the own volume when nothing repeats. No masking, no limit.
Result<std::vector<double>> find_follow_volume_sum_same_price_and_flag(const FollowInput& in);

}  // namespace qv::time_series
