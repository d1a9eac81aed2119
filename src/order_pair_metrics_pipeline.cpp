/*
 * Adapts fixed-width trade records to the order-pair table computation. Records are widened into
 * the table's own trade type, the table is computed under one pairing rule, and its values, row
 * count and names are moved into a PairMetrics. The two public entry points differ only in the
 * rule they pass, kMore or kMoreV2. array_to_fast_records builds those records from a numeric
 * matrix, one row per record.
 */
#include "order_pair_metrics_pipeline.hpp"

#include "order_pair_metrics.hpp"

namespace qv::order_pair_pipeline {

namespace op = qv::order_pair;

namespace {

// The braced initializer is positional, so its field order must match ParsedTrade: time, price,
// volume, turnover, bid order, ask order, flag. An empty span gives an empty vector.
std::vector<op::ParsedTrade> widen(std::span<const TradeRecord> records) {
    std::vector<op::ParsedTrade> out(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const TradeRecord& r = records[i];
        out[i] = {r.time_sec, r.price, r.volume, r.turnover, r.bid_order, r.ask_order, r.flag};
    }
    return out;
}

Result<PairMetrics> run(std::span<const TradeRecord> today, std::span<const TradeRecord> yesterday, double tol,
                        op::TableRule rule) {
    // Both days are widened into fresh vectors, and an error from compute_pair_table becomes this
    // function's result.
    QV_ASSIGN_OR_RETURN(auto table, op::compute_pair_table(widen(today), widen(yesterday), tol, rule));
    return PairMetrics{std::move(table.values), table.rows, std::move(table.names)};
}

}  // namespace

Result<PairMetrics> calculate_order_pair_metrics_more_inner(std::span<const TradeRecord> today,
                                                            std::span<const TradeRecord> yesterday,
                                                            double tolerance) {
    return run(today, yesterday, tolerance, op::kMore);
}

Result<PairMetrics> calculate_order_pair_metrics_more_v2_inner(std::span<const TradeRecord> today,
                                                               std::span<const TradeRecord> yesterday,
                                                               double tolerance) {
    return run(today, yesterday, tolerance, op::kMoreV2);
}

Result<std::vector<TradeRecord>> array_to_fast_records(View2<double> m) {
    // The width check applies only when there are rows, so an empty matrix of any width yields an
    // empty vector.
    if (m.rows > 0 && m.cols < op::kTradeColumns) return value_error(op::kMsgTooFewColumns);
    std::vector<TradeRecord> out(m.rows);
    for (size_t i = 0; i < m.rows; ++i) {
        TradeRecord& r = out[i];
        // Columns are read as time, price, volume, turnover, flag, bid order, ask order. The time
        // stays a double while the next three narrow to float.
        r.time_sec = m(i, 0);
        r.price = static_cast<float>(m(i, 1));
        r.volume = static_cast<float>(m(i, 2));
        r.turnover = static_cast<float>(m(i, 3));
        r.flag = op::to_i32(m(i, 4));
        r.bid_order = op::to_i64(m(i, 5));
        r.ask_order = op::to_i64(m(i, 6));
    }
    return out;
}

}  // namespace qv::order_pair_pipeline
