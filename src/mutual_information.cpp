#include "mutual_information.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "mutual_information_kdtree.hpp"

namespace qv::mutual_information {

namespace {

using qv::mi::KDTree;
using qv::mi::NeighbourHeap;

Status validate(std::span<const double> x, std::span<const double> y, std::uint64_t k)
{
    if (x.size() != y.size()) return value_error(kLengthMessage);
    if (x.empty()) return ok();
    if (k == 0) return value_error(kKPositiveMessage);
    if (k >= x.size()) return value_error(kKTooLargeMessage);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return value_error(kFiniteMessage);
    return ok();
}

// eps_i = max(d_k(i), 1e-10) for every point. With fewer than k points at a positive distance, the
// coincident points count at distance 0 in the ranking of all other points.
template <class Metric>
std::vector<double> radii(const KDTree& tree, std::size_t n, std::size_t k)
{
    std::vector<double> eps(n);
    NeighbourHeap heap(k);
    tree.query_all<Metric>(heap, [&](std::size_t index, NeighbourHeap& found) {
        double dk;
        if (found.full()) {
            dk = Metric::finish(found.largest());
        } else {
            const std::size_t zeros = n - 1 - found.size();
            dk = zeros >= k ? 0.0 : Metric::finish(found.sorted()[k - zeros - 1]);
        }
        eps[index] = std::fmax(dk, kMinRadius);
    });
    return eps;
}

double estimate(std::size_t n, std::size_t k, const std::vector<std::size_t>& a, const std::vector<std::size_t>& b)
{
    const auto psi = qv::mi::digamma_table(n);
    const double psi_k = qv::mi::digamma(static_cast<double>(k));
    const double psi_n = qv::mi::digamma(static_cast<double>(n));
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += psi_k + psi_n - psi[a[i]] - psi[b[i]];
    return s / static_cast<double>(n);
}

// c[i] for every point from one sorted coordinate, in sorted order (neighbouring windows, neighbouring memory).
template <class Count>
std::vector<std::size_t> marginal_counts(const qv::mi::SortedAxis& axis, const std::vector<double>& eps, Count count)
{
    std::vector<std::size_t> c(eps.size());
    for (std::size_t p = 0; p < eps.size(); ++p) c[axis.point[p]] = count(axis.values, p, eps[axis.point[p]]);
    return c;
}

// The estimate with neighbour radii eps in Metric; count(sorted, p, eps) gives c for the point at sorted
// position p of one coordinate.
template <class Metric, class Count>
Result<double> ksg(std::span<const double> x, std::span<const double> y, std::uint64_t k, Count count)
{
    QV_TRY_STATUS(validate(x, y, k));
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    const qv::mi::SortedAxis ax(x.data(), n), ay(y.data(), n);
    const KDTree tree(x.data(), y.data(), ax.point, ay.point);
    const auto eps = radii<Metric>(tree, n, k);
    return estimate(n, k, marginal_counts(ax, eps, count), marginal_counts(ay, eps, count));
}

}  // namespace

Result<double> mutual_information_knn(std::span<const double> x, std::span<const double> y, std::uint64_t k)
{
    // Closed windows [v - eps, v + eps], the point itself included.
    return ksg<qv::mi::Euclidean>(x, y, k, [](const std::vector<double>& sorted, std::size_t p, double e) {
        const double v = sorted[p];
        return std::max<std::size_t>(qv::mi::count_closed(sorted, p, v - e, v + e), 1);
    });
}

Result<double> mutual_information_knn_chebyshev(std::span<const double> x, std::span<const double> y,
                                                std::uint64_t k)
{
    // 1 + #{j != i : |v_i - v_j| < eps}, the same count a scan over all points gives.
    return ksg<qv::mi::Chebyshev>(x, y, k, [](const std::vector<double>& sorted, std::size_t p, double e) {
        return qv::mi::count_strict(sorted, p, e);
    });
}

}  // namespace qv::mutual_information
