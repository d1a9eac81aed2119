/*
 * Registers two Python functions over the row-wise KSG estimators, one Euclidean and one
 * Chebyshev. Both go through rows_mi, which reads a and b as two-dimensional float64 arrays and an
 * optional k that defaults to 3. It passes their 2-D views to the estimator and converts the
 * checked vector of per-row values to an array.
 */
#include "mutual_information_2d.hpp"
#include "mutual_information_2d_py.hpp"

namespace py = qv::py;
namespace mi = qv::mutual_information_2d;

QV_FUNCTION(mutual_information_2d_knn,
            "Row-wise mutual information (nats) of a[i, :] and b[i, :] by the KSG estimator, method 1, with the "
            "Euclidean distance used consistently for the joint and the marginal neighbour counting. Pairs with a "
            "non-finite value are dropped; a row with no columns, different column counts or at most k usable "
            "pairs is NaN. k defaults to 3.",
            "a", "b", py::opt("k"))
{
    return mi::rows_mi(args, mi::mutual_information_2d_knn);
}

QV_FUNCTION(mutual_information_2d_knn_chebyshev,
            "Row-wise mutual information (nats) of a[i, :] and b[i, :] by the KSG estimator, method 1, using the "
            "Chebyshev distance. Pairs with a non-finite value are dropped; a row with no columns, different column "
            "counts or at most k usable pairs is NaN. k defaults to 3.",
            "a", "b", py::opt("k"))
{
    return mi::rows_mi(args, mi::mutual_information_2d_knn_chebyshev);
}
