#include "mutual_information.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "mutual_information_kdtree.hpp"

namespace qv::mutual_information {

namespace {

using qv::mi::KDTree;
using qv::mi::NeighbourHeap;

// The per-point result of the neighbour search.
struct KNNInfo {
    double radius;
};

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
std::vector<KNNInfo> radii(std::span<const double> x, std::span<const double> y, std::size_t k)
{
    const std::size_t n = x.size();
    const KDTree tree(x.data(), y.data(), n);
    std::vector<KNNInfo> info(n);
    NeighbourHeap heap(k);
    // Queries in tree order keep neighbouring queries on neighbouring nodes; results land by index.
    for (const auto& node : tree.nodes()) {
        heap.clear();
        tree.search<Metric>(node.x, node.y, heap);
        double dk;
        if (heap.full()) {
            dk = Metric::finish(heap.largest());
        } else {
            const std::size_t positive = heap.size();
            const std::size_t zeros = n - 1 - positive;
            dk = zeros >= k ? 0.0 : Metric::finish(heap.sorted()[k - zeros - 1]);
        }
        info[node.index].radius = std::fmax(dk, kMinRadius);
    }
    return info;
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

std::vector<double> sorted_copy(std::span<const double> v)
{
    std::vector<double> s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    return s;
}

// 1 + #{j != i : |v_i - v_j| < eps}: the values passing the test form one run of the sorted copy around v_i
// (the difference is monotone on each side), found with the test itself by two binary searches.
std::size_t count_strict(const std::vector<double>& sorted, double v, double eps)
{
    const auto left = std::partition_point(sorted.begin(), sorted.end(),
                                           [&](double w) { return w <= v && !(v - w < eps); });
    const auto right = std::partition_point(left, sorted.end(), [&](double w) { return w < v || w - v < eps; });
    return static_cast<std::size_t>(right - left);
}

}  // namespace

Result<double> mutual_information_knn(std::span<const double> x, std::span<const double> y, std::uint64_t k)
{
    QV_TRY_STATUS(validate(x, y, k));
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    const auto info = radii<qv::mi::Euclidean>(x, y, k);
    const auto xs = sorted_copy(x), ys = sorted_copy(y);
    std::vector<std::size_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double e = info[i].radius;
        a[i] = std::max<std::size_t>(qv::mi::count_closed(xs, x[i] - e, x[i] + e), 1);
        b[i] = std::max<std::size_t>(qv::mi::count_closed(ys, y[i] - e, y[i] + e), 1);
    }
    return estimate(n, k, a, b);
}

Result<double> mutual_information_knn_chebyshev(std::span<const double> x, std::span<const double> y,
                                                std::uint64_t k)
{
    QV_TRY_STATUS(validate(x, y, k));
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    const auto info = radii<qv::mi::Chebyshev>(x, y, k);
    const auto xs = sorted_copy(x), ys = sorted_copy(y);
    std::vector<std::size_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = count_strict(xs, x[i], info[i].radius);
        b[i] = count_strict(ys, y[i], info[i].radius);
    }
    return estimate(n, k, a, b);
}

}  // namespace qv::mutual_information
