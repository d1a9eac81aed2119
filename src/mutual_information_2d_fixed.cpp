/*
 * Forwards to the shared row-wise estimator with kRule, which selects the Chebyshev distance and
 * the shrink-then-floor marginal half-width.
 */
#include "mutual_information_2d_fixed.hpp"

namespace qv::mutual_information_2d_fixed {

Result<std::vector<double>> mutual_information_2d_knn_fixed(View2<double> a, View2<double> b, std::uint64_t k)
{
    return qv::mutual_information_2d::row_mutual_information(a, b, k, kRule);
}

}  // namespace qv::mutual_information_2d_fixed
