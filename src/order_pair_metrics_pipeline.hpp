// Order-pair metrics on level-2 trade records, for the factor pipeline: Python-free, no shared state,
// callable from several threads at once.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "fast_csv_reader.hpp"

namespace qv::order_pair_pipeline {

using qv::fast_csv_reader::TradeRecord;

// values: rows x 44 float64, row-major; names: the 44 column names (fixed, whatever the input).
struct PairMetrics {
    std::vector<double> values;
    size_t rows = 0;
    std::vector<std::string> names;
};

// Side-aware pairing (buy with buy, sell with sell). Today first. A Value error when either day is
// empty or holds a NaN time.
Result<PairMetrics> calculate_order_pair_metrics_more_inner(std::span<const TradeRecord> today,
                                                            std::span<const TradeRecord> yesterday,
                                                            double tolerance);
// Side-agnostic pairing: every trade counts for both of its orders.
Result<PairMetrics> calculate_order_pair_metrics_more_v2_inner(std::span<const TradeRecord> today,
                                                               std::span<const TradeRecord> yesterday,
                                                               double tolerance);

// Trade matrix rows to records: price, volume and turnover rounded to 32-bit floats, the time kept
// whole, flag and order numbers truncated and clamped. At least 7 columns when there are rows.
Result<std::vector<TradeRecord>> array_to_fast_records(View2<double> m);

}  // namespace qv::order_pair_pipeline
