// The two-dimensional KD-tree of the nearest-neighbour mutual-information estimators.
//
// Split axis depth mod 2, the median (position m / 2 of the node's list ordered on its axis) at the node, the
// points before it on the left and those after it on the right (so left <= split <= right on that axis). The nodes live in one array: the node of the
// list [lo, hi) sits at lo + (hi - lo) / 2, its children over [lo, mid) and [mid + 1, hi); lists of at most
// kLeafSize points are left unsplit and scanned (fewer calls, contiguous memory). A query keeps the k smallest
// positive distances to the query point; coincident points (distance 0), the query's own point included, are
// never neighbours. The k-th distance depends neither on the tree's shape nor on how ties in the median
// selection are broken, so none of these choices changes a result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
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
    // Coordinates are finite, so no difference is NaN and a plain comparison serves as the maximum.
    static double dist(double dx, double dy)
    {
        const double ax = std::fabs(dx), ay = std::fabs(dy);
        return ax < ay ? ay : ax;
    }
    static double axis(double d) { return std::fabs(d); }
    static double finish(double d) { return d; }
};

// The neighbour list of one query: at most k distances. Small k keeps them sorted (the largest last, cheap
// insertion); larger k uses a binary max-heap, O(log k) per candidate.
class NeighbourHeap {
public:
    explicit NeighbourHeap(std::size_t k) : k_(k), sorted_mode_(k <= kSortedLimit) { d_.reserve(k); }
    void clear() { d_.clear(); }
    std::size_t size() const { return d_.size(); }
    bool full() const { return d_.size() >= k_; }
    double largest() const
    {
        if (d_.empty()) return std::numeric_limits<double>::infinity();
        return sorted_mode_ ? d_.back() : d_.front();
    }
    // Whether d would enter the list (the cheap test most candidates fail).
    [[gnu::always_inline]] bool admits(double d) const { return d_.size() < k_ || d < largest(); }
    // A candidate equal to the largest held is rejected; NaN is ignored.
    [[gnu::always_inline]] void push(double d)
    {
        if (std::isnan(d)) return;
        if (sorted_mode_) {
            if (d_.size() >= k_) {
                if (!(d < d_.back())) return;
                d_.pop_back();
            }
            std::size_t i = d_.size();
            d_.push_back(d);
            for (; i > 0 && d_[i - 1] > d; --i) d_[i] = d_[i - 1];
            d_[i] = d;
        } else if (d_.size() < k_) {
            d_.push_back(d);
            std::push_heap(d_.begin(), d_.end());
        } else if (d < d_.front()) {
            std::pop_heap(d_.begin(), d_.end());
            d_.back() = d;
            std::push_heap(d_.begin(), d_.end());
        }
    }
    // Held distances in ascending order (ends the query).
    const std::vector<double>& sorted()
    {
        if (!sorted_mode_) std::sort(d_.begin(), d_.end());
        return d_;
    }

private:
    static constexpr std::size_t kSortedLimit = 32;
    std::size_t k_;
    bool sorted_mode_;
    std::vector<double> d_;
};

class KDTree {
public:
    // points[i] = (xs[i], ys[i]), finite; by_x and by_y list the point indices in ascending x and y order.
    // Each level splits the list of its axis at the median and carries the other list's order into the two
    // halves by a stable partition, so the whole build is linear per level.
    KDTree(const double* xs, const double* ys, const std::vector<std::size_t>& by_x,
           const std::vector<std::size_t>& by_y)
        : nodes_(by_x.size()), is_split_(by_x.size(), 0)
    {
        const std::size_t n = by_x.size();
        Build b{xs, ys, by_x, by_y, std::vector<std::size_t>(n), std::vector<unsigned char>(n)};
        build_recursive(b, 0, n, 0);
    }

    const std::vector<KDNode>& nodes() const { return nodes_; }

    // Offers every point at a positive distance from (qx, qy) that can still enter the k nearest.
    template <class Metric>
    void search(double qx, double qy, NeighbourHeap& heap) const
    {
        search_recursive<Metric>(0, nodes_.size(), 0, qx, qy, heap, kNoLeaf);
    }

    // Queries every point of the tree and calls f(point index, neighbour list). Each point's own leaf is
    // scanned first, so the search from the root starts with a tight radius and skips that leaf.
    template <class Metric, class F>
    void query_all(NeighbourHeap& heap, F f) const
    {
        for (const auto& [lo, hi] : leaves_)
            for (std::size_t q = lo; q < hi; ++q) {
                const KDNode& node = nodes_[q];
                heap.clear();
                scan<Metric>(lo, hi, node.x, node.y, heap);
                search_recursive<Metric>(0, nodes_.size(), 0, node.x, node.y, heap, lo);
                f(node.index, heap);
            }
        for (std::size_t q = 0; q < nodes_.size(); ++q)
            if (is_split_[q]) {
                const KDNode& node = nodes_[q];
                heap.clear();
                search_recursive<Metric>(0, nodes_.size(), 0, node.x, node.y, heap, kNoLeaf);
                f(node.index, heap);
            }
    }

private:
    static constexpr std::size_t kLeafSize = 8;

    static constexpr std::size_t kNoLeaf = std::numeric_limits<std::size_t>::max();

    struct Build {
        const double* xs;
        const double* ys;
        std::vector<std::size_t> by_x, by_y, tmp;
        std::vector<unsigned char> side;  // 0 left, 1 right, 2 the median, per point
    };

    void place(const Build& b, std::size_t slot, std::size_t p) { nodes_[slot] = {b.xs[p], b.ys[p], p}; }

    void build_recursive(Build& b, std::size_t lo, std::size_t hi, unsigned depth)
    {
        if (hi - lo <= kLeafSize) {
            for (std::size_t i = lo; i < hi; ++i) place(b, i, b.by_x[i]);
            if (hi > lo) leaves_.emplace_back(lo, hi);
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        auto& along = depth % 2 == 0 ? b.by_x : b.by_y;
        auto& other = depth % 2 == 0 ? b.by_y : b.by_x;
        for (std::size_t i = lo; i < mid; ++i) b.side[along[i]] = 0;
        b.side[along[mid]] = 2;
        for (std::size_t i = mid + 1; i < hi; ++i) b.side[along[i]] = 1;
        std::size_t l = lo, r = mid + 1;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t p = other[i];
            const unsigned char sd = b.side[p];
            if (sd == 0) b.tmp[l++] = p;
            else if (sd == 1) b.tmp[r++] = p;
        }
        b.tmp[mid] = along[mid];
        std::copy(b.tmp.begin() + static_cast<std::ptrdiff_t>(lo), b.tmp.begin() + static_cast<std::ptrdiff_t>(hi),
                  other.begin() + static_cast<std::ptrdiff_t>(lo));
        place(b, mid, along[mid]);
        is_split_[mid] = 1;
        build_recursive(b, lo, mid, depth + 1);
        build_recursive(b, mid + 1, hi, depth + 1);
    }

    template <class Metric>
    void scan(std::size_t lo, std::size_t hi, double qx, double qy, NeighbourHeap& heap) const
    {
        for (std::size_t i = lo; i < hi; ++i) {
            const double d = Metric::dist(nodes_[i].x - qx, nodes_[i].y - qy);
            if (d > 0.0 && heap.admits(d)) heap.push(d);
        }
    }

    template <class Metric>
    void search_recursive(std::size_t lo, std::size_t hi, unsigned depth, double qx, double qy,
                          NeighbourHeap& heap, std::size_t done_leaf) const
    {
        while (lo < hi) {
            if (hi - lo <= kLeafSize) {
                if (lo != done_leaf) scan<Metric>(lo, hi, qx, qy, heap);
                return;
            }
            const std::size_t mid = lo + (hi - lo) / 2;
            const KDNode& node = nodes_[mid];
            const double d = Metric::dist(node.x - qx, node.y - qy);
            if (d > 0.0 && heap.admits(d)) heap.push(d);
            const double diff = depth % 2 == 0 ? qx - node.x : qy - node.y;
            // Near side first; the far side only while it can still hold a strictly nearer point.
            std::size_t near_lo = lo, near_hi = mid, far_lo = mid + 1, far_hi = hi;
            if (!(diff < 0.0)) {
                near_lo = mid + 1;
                near_hi = hi;
                far_lo = lo;
                far_hi = mid;
            }
            search_recursive<Metric>(near_lo, near_hi, depth + 1, qx, qy, heap, done_leaf);
            if (heap.full() && !(Metric::axis(diff) < heap.largest())) return;
            lo = far_lo;
            hi = far_hi;
            ++depth;
        }
    }

    std::vector<KDNode> nodes_;
    std::vector<unsigned char> is_split_;                      // node q splits its list (else it is in a leaf)
    std::vector<std::pair<std::size_t, std::size_t>> leaves_;  // [lo, hi) of every leaf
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

// One coordinate sorted, with the point behind each sorted position. Large inputs are sorted by an LSD radix
// sort on the order-preserving bit pattern of the values (finite values only), 11 bits per pass, passes whose
// digit is the same for every value skipped; small ones (a row) by a comparison sort. Which point of a run of
// equal values comes first does not matter: a window count depends only on the value.
struct SortedAxis {
    std::vector<double> values;
    std::vector<std::size_t> point;

    SortedAxis(const double* v, std::size_t n) : values(n), point(n)
    {
        if (n < kRadixMin) {
            std::vector<std::pair<double, std::size_t>> tmp(n);
            for (std::size_t i = 0; i < n; ++i) tmp[i] = {v[i], i};
            std::sort(tmp.begin(), tmp.end());
            for (std::size_t i = 0; i < n; ++i) {
                values[i] = tmp[i].first;
                point[i] = tmp[i].second;
            }
            return;
        }
        struct Item {
            std::uint64_t key;
            std::size_t index;
        };
        constexpr int kBits = 11, kPasses = 6;
        constexpr std::size_t kBuckets = std::size_t{1} << kBits;
        std::vector<Item> a(n), b(n);
        std::vector<std::size_t> hist(kPasses * kBuckets, 0);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &v[i], sizeof bits);
            bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
            a[i] = {bits, i};
            for (int p = 0; p < kPasses; ++p) ++hist[p * kBuckets + ((bits >> (p * kBits)) & (kBuckets - 1))];
        }
        for (int p = 0; p < kPasses; ++p) {
            std::size_t* h = &hist[p * kBuckets];
            if (n == 0 || h[(a[0].key >> (p * kBits)) & (kBuckets - 1)] == n) continue;  // one digit for all
            std::size_t sum = 0;
            for (std::size_t d = 0; d < kBuckets; ++d) sum += std::exchange(h[d], sum);
            for (const Item& it : a) b[h[(it.key >> (p * kBits)) & (kBuckets - 1)]++] = it;
            a.swap(b);
        }
        for (std::size_t i = 0; i < n; ++i) {
            point[i] = a[i].index;
            values[i] = v[a[i].index];
        }
    }

private:
    static constexpr std::size_t kRadixMin = 4096;
};

// The number of sorted values v with in(v), where `in` holds on one run around position p (which it holds
// for): `left_out` is true exactly on the values before the run, `right_in` exactly up to its end. Both ends
// are found by galloping out from p, so a narrow window costs a few nearby reads; the result is that of a
// binary search over the whole array.
template <class LeftOut, class RightIn>
std::size_t count_run(const std::vector<double>& v, std::size_t p, LeftOut left_out, RightIn right_in)
{
    const std::size_t n = v.size();
    // Left end: first position whose value is not left_out, at most p.
    std::size_t hi = p, step = 1, lo = p;
    while (true) {
        if (step > hi) {
            lo = 0;
            break;
        }
        if (left_out(v[hi - step])) {
            lo = hi - step + 1;  // v[hi - step] is out: the end lies in (hi - step, hi]
            break;
        }
        hi -= step;
        step *= 2;
    }
    const auto left = std::partition_point(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                           v.begin() + static_cast<std::ptrdiff_t>(hi), left_out);
    // Right end: first position after p whose value is not right_in.
    std::size_t a = p + 1, b = p + 1;
    step = 1;
    while (b < n && right_in(v[b])) {
        a = b + 1;
        b = std::min(n, b + step);
        step *= 2;
    }
    const auto right = std::partition_point(v.begin() + static_cast<std::ptrdiff_t>(a),
                                            v.begin() + static_cast<std::ptrdiff_t>(b), right_in);
    return static_cast<std::size_t>(right - left);
}

// Points with lo <= v <= hi, around sorted position p (lo <= v[p] <= hi).
inline std::size_t count_closed(const std::vector<double>& v, std::size_t p, double lo, double hi)
{
    return count_run(v, p, [lo](double w) { return w < lo; }, [hi](double w) { return w <= hi; });
}

// Points with |v[p] - w| < eps, around sorted position p (eps > 0): the difference is monotone on each side.
inline std::size_t count_strict(const std::vector<double>& v, std::size_t p, double eps)
{
    const double c = v[p];
    return count_run(v, p, [c, eps](double w) { return w <= c && !(c - w < eps); },
                     [c, eps](double w) { return w < c || w - c < eps; });
}

}  // namespace qv::mi
