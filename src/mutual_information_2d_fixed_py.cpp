/*
 * Binds mutual_information_2d_knn_fixed to Python through the shared rows_mi wrapper. The wrapper
 * takes a and b as two-dimensional float64 arrays and k (default 3), and returns the checked
 * per-row vector as an array.
 */
#include "mutual_information_2d_fixed.hpp"
#include "mutual_information_2d_py.hpp"

namespace py = qv::py;

QV_FUNCTION(mutual_information_2d_knn_fixed,
            "Row-wise mutual information (nats): a corrected KSG estimator that avoids negative values through "
            "proper one-dimensional counting (Chebyshev distance, marginal half-width max(d_k - 1e-12, 1e-10)). "
            "Rows that cannot be estimated are NaN. k defaults to 3.",
            "a", "b", py::opt("k"))
{
    return qv::mutual_information_2d::rows_mi(args, qv::mutual_information_2d_fixed::mutual_information_2d_knn_fixed);
}
