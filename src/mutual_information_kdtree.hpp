// The two-dimensional KD-tree of the nearest-neighbour mutual-information estimators.
//
// One node per point, split axis depth mod 2, the median (position m / 2 of the node's list ordered on its
// axis) at the node, the points before it on the left and those after it on the right. The nodes live in one
// array: the node of the list [lo, hi) sits at lo + (hi - lo) / 2, its children over [lo, mid) and
// [mid + 1, hi). A query keeps the k smallest positive distances to the query point in a bounded max-heap;
// coincident points (distance 0), the query's own point included, are never neighbours. The k-th distance
// does not depend on how ties in the median selection are broken, so any selection serves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qv::mi {

struct KDNode {
    double x, y;
    std::uint64_t index;  // the point's position in the caller's point list
};

// Euclidean distances are handled squared inside the search (sqrt is monotone, so the k-th distance is the
// square root of the k-th squared one) and the zero test is made on the sum of squares.
struct Euclidean {
    static double dist(double dx, double dy) { return dx * dx + dy * dy; }
    static double axis(double d) { return d * d; }
    static double finish(double d) { return std::sqrt(d); }
};
struct Chebyshev {
    static double dist(double dx, double dy) { return std::fmax(std::fabs(dx), std::fabs(dy)); }
    static double axis(double d) { return std::fabs(d); }
    static double finish(double d) { return d; }
};

// The neighbour list of one query: at most k distances, largest at the front.
class NeighbourHeap {
public:
    explicit NeighbourHeap(std::size_t k) : k_(k) { d_.reserve(k); }
    void clear() { d_.clear(); }
    std::size_t size() const { return d_.size(); }
    bool full() const { return d_.size() >= k_; }
    double largest() const { return d_.empty() ? std::numeric_limits<double>::infinity() : d_.front(); }
    // A candidate equal to the largest held is rejected; NaN is ignored.
    void push(double d)
    {
        if (std::isnan(d)) return;
        if (d_.size() < k_) {
            d_.push_back(d);
            std::push_heap(d_.begin(), d_.end());
        } else if (d < d_.front()) {
            std::pop_heap(d_.begin(), d_.end());
            d_.back() = d;
            std::push_heap(d_.begin(), d_.end());
        }
    }
    // Held distances in ascending order (destroys the heap order).
    std::vector<double>& sorted()
    {
        std::sort(d_.begin(), d_.end());
        return d_;
    }

private:
    std::size_t k_;
    std::vector<double> d_;
};

class KDTree {
public:
    // points[i] = (xs[i], ys[i]); coordinates are finite.
    KDTree(const double* xs, const double* ys, std::size_t n) : nodes_(n)
    {
        for (std::size_t i = 0; i < n; ++i) nodes_[i] = {xs[i], ys[i], i};
        build_recursive(0, n, 0);
    }

    const std::vector<KDNode>& nodes() const { return nodes_; }

    // Offers every point at a positive distance from (qx, qy) that can still enter the k nearest.
    template <class Metric>
    void search(double qx, double qy, NeighbourHeap& heap) const
    {
        search_recursive<Metric>(0, nodes_.size(), 0, qx, qy, heap);
    }

private:
    void build_recursive(std::size_t lo, std::size_t hi, unsigned depth)
    {
        if (hi - lo < 2) return;
        const std::size_t mid = lo + (hi - lo) / 2;
        auto first = nodes_.begin() + static_cast<std::ptrdiff_t>(lo);
        if (depth % 2 == 0)
            std::nth_element(first, nodes_.begin() + static_cast<std::ptrdiff_t>(mid),
                             nodes_.begin() + static_cast<std::ptrdiff_t>(hi),
                             [](const KDNode& a, const KDNode& b) { return a.x < b.x; });
        else
            std::nth_element(first, nodes_.begin() + static_cast<std::ptrdiff_t>(mid),
                             nodes_.begin() + static_cast<std::ptrdiff_t>(hi),
                             [](const KDNode& a, const KDNode& b) { return a.y < b.y; });
        build_recursive(lo, mid, depth + 1);
        build_recursive(mid + 1, hi, depth + 1);
    }

    template <class Metric>
    void search_recursive(std::size_t lo, std::size_t hi, unsigned depth, double qx, double qy,
                          NeighbourHeap& heap) const
    {
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const KDNode& node = nodes_[mid];
            const double d = Metric::dist(node.x - qx, node.y - qy);
            if (d > 0.0) heap.push(d);
            const double diff = depth % 2 == 0 ? qx - node.x : qy - node.y;
            // Near side first; the far side only while it can still hold a strictly nearer point.
            std::size_t near_lo = lo, near_hi = mid, far_lo = mid + 1, far_hi = hi;
            if (!(diff < 0.0)) {
                near_lo = mid + 1;
                near_hi = hi;
                far_lo = lo;
                far_hi = mid;
            }
            search_recursive<Metric>(near_lo, near_hi, depth + 1, qx, qy, heap);
            if (heap.full() && !(Metric::axis(diff) < heap.largest())) return;
            lo = far_lo;
            hi = far_hi;
            ++depth;
        }
    }

    std::vector<KDNode> nodes_;
};

// Digamma at a positive integer: recurrence up to 8, then the asymptotic series.
inline double digamma(double t)
{
    double s = 0.0;
    while (t < 8.0) {
        s -= 1.0 / t;
        t += 1.0;
    }
    return s + std::log(t) - 1.0 / (2.0 * t) - 1.0 / (12.0 * t * t);
}

// psi(0) .. psi(n + 1), with psi(0) stored as 0.
inline std::vector<double> digamma_table(std::size_t n)
{
    std::vector<double> t(n + 2);
    t[0] = 0.0;
    for (std::size_t i = 1; i < n + 2; ++i) t[i] = digamma(static_cast<double>(i));
    return t;
}

// Number of sorted values in [lo, hi].
inline std::size_t count_closed(const std::vector<double>& sorted, double lo, double hi)
{
    const auto upper = std::upper_bound(sorted.begin(), sorted.end(), hi);
    const auto lower = std::lower_bound(sorted.begin(), sorted.end(), lo);
    return upper > lower ? static_cast<std::size_t>(upper - lower) : 0;
}

}  // namespace qv::mi
