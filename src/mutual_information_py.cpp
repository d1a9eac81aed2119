/*
 * Exposes the two single-series KSG estimators to Python. Both functions share series_mi, which
 * reads x and y as one-dimensional float64 arrays and k (default 3), turns them into contiguous
 * spans and converts the checked scalar result to a Python object. The two estimators differ only
 * in their distance and in how marginal neighbours are counted.
 */
#include <span>

#include "binding/array_list.hpp"
#include "binding/binding.hpp"
#include "mutual_information.hpp"

namespace py = qv::py;
namespace mi = qv::mutual_information;

namespace {

template <class F>
py::Object series_mi(py::Args& args, F f)
{
    auto x = args.array<double>(0, 1);
    auto y = args.array<double>(1, 1);
    const auto k = args.get_or<uint64_t>(2, 3);
    // The estimators take spans, so the inputs must be contiguous, as the docstrings require. The
    // spans only view the memory of x and y, which stay alive until f returns.
    const std::span<const double> xs = py::contiguous_span(x), ys = py::contiguous_span(y);
    return py::from(py::check(f(xs, ys, k)));
}

}  // namespace

QV_FUNCTION(mutual_information_knn,
            "Mutual information (nats) of x and y by the Kraskov-Stoegbauer-Grassberger estimator, method 1, "
            "with a Euclidean k-nearest-neighbour search (KD-tree); marginal neighbours are counted in the closed "
            "window of the k-th neighbour distance. x and y: contiguous float64 arrays of equal length, finite; "
            "k (default 3) must be positive and below the length. Empty input gives 0.0.",
            "x", "y", py::opt("k"))
{
    return series_mi(args, mi::mutual_information_knn);
}

QV_FUNCTION(mutual_information_knn_chebyshev,
            "Mutual information (nats) of x and y by the Kraskov-Stoegbauer-Grassberger estimator, method 2 with "
            "the Chebyshev (maximum-norm) distance: eps is the k-th neighbour distance in the joint space, marginal "
            "neighbours are those strictly closer than eps, I = psi(k) + psi(n) - <psi(n_x + 1) + psi(n_y + 1)>. x and y: contiguous float64 arrays of equal length, "
            "finite; k (default 3) must be positive and below the length. Empty input gives 0.0.",
            "x", "y", py::opt("k"))
{
    return series_mi(args, mi::mutual_information_knn_chebyshev);
}
