/*
 * Runs the shared correlation_matrix pipeline with kFastCorrelationV2Rule instead of the first
 * version's rule.
 */
#include "statistics/fast_correlation_v2.hpp"

namespace qv::statistics {

Result<std::vector<double>> fast_correlation_matrix_v2(const View2<double>& data, std::string_view method,
                                                       size_t min_periods, size_t max_workers) {
    return correlation_matrix(data, method, min_periods, max_workers, kFastCorrelationV2Rule);
}

}  // namespace qv::statistics
