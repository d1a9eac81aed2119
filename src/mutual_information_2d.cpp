/*
 * Computes a KSG mutual information estimate for each pair of rows of two matrices.
 * row_mutual_information checks the shapes and k, keeps only the columns where both values are
 * finite, and reuses the per-row buffers, the neighbour heap and one digamma pool across all rows.
 * row_value sorts both coordinates and builds a k-d tree over them, then finds each point's
 * neighbour distance under the chosen metric. It turns that distance into a half-width, counts the
 * marginal neighbours in closed windows, and averages the digamma terms. The two public functions
 * only fix a RowRule.
 */
#include "mutual_information_2d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "mutual_information_kdtree.hpp"

namespace qv::mutual_information_2d {

namespace {

using qv::mi::KDTree;
using qv::mi::NeighbourHeap;

// Digamma values memoised for the call. psi(t) does not depend on the row, so one table psi(0) .. psi(N + 1)
// grown to the largest row size seen serves every row (memory bounded by the widest row, not by the number
// of distinct row sizes).
class DigammaCachePool {
public:
    // table refers into the pool's vector, so a later get that grows it can invalidate an Entry;
    // use each Entry before the next get.
    struct Entry {
        const std::vector<double>& table;  // psi(0) .. at least psi(N + 1), psi(0) = 0
        double psi_n, psi_k;
    };
    // The leading 0.0 is a placeholder so that index t holds psi(t).
    explicit DigammaCachePool(std::uint64_t k) : psi_k_(qv::mi::digamma(static_cast<double>(k))) { table_.push_back(0.0); }
    Entry get(std::size_t n)
    {
        // The table grows to n + 2 entries and never shrinks. Example: rows with 5 and then 3
        // usable pairs leave 7 entries, and the second row reuses them.
        if (table_.size() < n + 2) {
            const std::size_t from = table_.size();
            table_.resize(n + 2);
            for (std::size_t t = from; t < n + 2; ++t) table_[t] = qv::mi::digamma(static_cast<double>(t));
        }
        return {table_, table_[n], psi_k_};
    }

private:
    double psi_k_;
    std::vector<double> table_;
};

template <class Metric>
double row_value(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t k, const RowRule& rule,
                 DigammaCachePool& pool, NeighbourHeap& heap, std::vector<double>& half, std::vector<std::size_t>& cx,
                 std::vector<std::size_t>& cy)
{
    const std::size_t n = xs.size();
    const auto psi = pool.get(n);
    const qv::mi::SortedAxis ax(xs.data(), n), ay(ys.data(), n);
    const KDTree tree(xs.data(), ys.data(), ax.point, ay.point);
    half.assign(n, 0.0);
    tree.query_all<Metric>(heap, [&](std::size_t index, NeighbourHeap& found) {
        // Fewer than k found: the largest positive distance found, 0 when none.
        const double dk = found.size() == 0 ? 0.0 : Metric::finish(found.largest());
        // Example dk = 0: FloorRadiusThenShrink gives 1e-10 - 1e-12 = 9.9e-11, while
        // ShrinkThenFloor gives 1e-10. Subtracting 1e-12 keeps points lying exactly at dk out of
        // the closed windows.
        half[index] = rule.half_width == HalfWidth::FloorRadiusThenShrink ? std::fmax(std::fmax(dk, 1e-10) - 1e-12, 0.0)
                                                                          : std::fmax(dk - 1e-12, 1e-10);
    });
    // Closed windows [v - h, v + h] on each sorted coordinate, the point itself included.
    for (const auto* axis : {&ax, &ay}) {
        auto& c = axis == &ax ? cx : cy;
        c.resize(n);
        for (std::size_t q = 0; q < n; ++q) {
            const double v = axis->values[q], h = half[axis->point[q]];
            // The count includes the point itself, so it is at least 1 and at most n, within the
            // digamma table.
            c[axis->point[q]] = qv::mi::count_closed(axis->values, q, v - h, v + h);
        }
    }
    double s = 0.0;
    for (std::size_t p = 0; p < n; ++p) s += psi.psi_k + psi.psi_n - psi.table[cx[p]] - psi.table[cy[p]];
    const double v = s / static_cast<double>(n);
    // Only rules with clamp_negative turn a negative average into 0.
    return rule.clamp_negative && v < 0.0 ? 0.0 : v;
}

}  // namespace

Result<std::vector<double>> row_mutual_information(View2<double> a, View2<double> b, std::uint64_t k,
                                                   const RowRule& rule)
{
    if (a.rows != b.rows) return value_error(kRowsMessage);
    if (a.rows == 0) return value_error(kEmptyMessage);
    if (k == 0) return value_error(kKPositiveMessage);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out;
    out.reserve(a.rows);
    DigammaCachePool pool(k);
    std::vector<double> xs, ys, half;
    std::vector<std::size_t> cx, cy;
    std::optional<NeighbourHeap> heap;
    for (std::size_t i = 0; i < a.rows; ++i) {
        // a and b share one column count for all rows, so a mismatch or zero columns makes every
        // row NaN.
        if (a.cols == 0 || a.cols != b.cols) {
            out.push_back(kNaN);
            continue;
        }
        xs.clear();
        ys.clear();
        for (std::size_t j = 0; j < a.cols; ++j) {
            const double x = a(i, j), y = b(i, j);
            if (std::isfinite(x) && std::isfinite(y)) {
                xs.push_back(x);
                ys.push_back(y);
            }
        }
        // A k-th neighbour needs more than k points, so a row with at most k usable pairs yields
        // NaN.
        if (xs.size() <= k) {
            out.push_back(kNaN);
            continue;
        }
        if (!heap) heap.emplace(static_cast<std::size_t>(k));  // k < N here, so the reservation is bounded
        out.push_back(rule.distance == Distance::Euclidean
                          ? row_value<qv::mi::Euclidean>(xs, ys, k, rule, pool, *heap, half, cx, cy)
                          : row_value<qv::mi::Chebyshev>(xs, ys, k, rule, pool, *heap, half, cx, cy));
    }
    return out;
}

Result<std::vector<double>> mutual_information_2d_knn(View2<double> a, View2<double> b, std::uint64_t k)
{
    return row_mutual_information(a, b, k, kEuclideanRule);
}

Result<std::vector<double>> mutual_information_2d_knn_chebyshev(View2<double> a, View2<double> b, std::uint64_t k)
{
    return row_mutual_information(a, b, k, kChebyshevRule);
}

}  // namespace qv::mutual_information_2d
