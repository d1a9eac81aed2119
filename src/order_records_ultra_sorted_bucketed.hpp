// Order records on volume buckets: orders grouped by the bucket of their total volume.
#pragma once

#include "order_records_ultra_sorted.hpp"

namespace qv::order_records_bucketed {

inline constexpr order_records::RecordVersion kFlagKeyed{order_records::Aggregation::FlagKeyed,
                                                         order_records::Grouping::VolumeBuckets};
inline constexpr order_records::RecordVersion kTwoSided{order_records::Aggregation::TwoSided,
                                                        order_records::Grouping::VolumeBuckets};

}  // namespace qv::order_records_bucketed
