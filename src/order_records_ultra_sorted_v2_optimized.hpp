// Order records, version 2: two-sided aggregation and exact-volume groups; the same records as version 6.
#pragma once

#include "order_records_ultra_sorted.hpp"

namespace qv::order_records_v2 {

inline constexpr order_records::RecordVersion kVersion{order_records::Aggregation::TwoSided,
                                                       order_records::Grouping::ExactVolume};

}  // namespace qv::order_records_v2
