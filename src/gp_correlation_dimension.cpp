/*
 * Estimates a correlation dimension of a series. The series is standardised, and a delay tau is
 * picked from the first local minimum of average mutual information, or its first fall to 1/e of
 * the lag-1 value. An embedding dimension m is picked by false nearest neighbours found with a k-d
 * tree. m and tau are then shrunk until the delay vectors fit, and a Theiler window is set.
 * Correlation sums are computed over log-spaced radii between percentiles of pair distances, using
 * bit-pattern buckets, and a line is fitted over a scaling range. Series of at most
 * kShortSeriesMax points use fixed m = 10 and tau = 1.
 */
#include "gp_correlation_dimension.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace qv::gp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kE = 2.718281828459045;

GpError simple(GpErrorKind k) { return GpError{k, 0, 0, {}}; }
GpError numerical(std::string text) { return GpError{GpErrorKind::NumericalProblem, 0, 0, std::move(text)}; }

// Whether m delay coordinates with delay tau fit n values: (m-1)*tau + 1 <= n, without overflow.
bool fits(uint64_t n, uint64_t m, uint64_t tau)
{
    // The division avoids forming (m-1)*tau: for n = 10 and m = 4, tau <= 9/3 = 3, matching 3*3+1
    // = 10 <= 10.
    if (m == 0 || n == 0) return false;
    if (m == 1) return true;
    return tau <= (n - 1) / (m - 1);
}

uint64_t radii_for_length(std::size_t n)
{
    // More radii are used for longer series: 12 up to 60 points, then 16, 20, 24, and 32 above
    // 500.
    if (n <= 60) return 12;
    if (n <= 100) return 16;
    if (n <= 200) return 20;
    if (n <= 500) return 24;
    return 32;
}

// Delay coordinate c of vector i is z[i + c*tau]: no copy of the vectors is needed for the searches.
struct Delayed {
    const double* z;
    uint64_t tau;
    // No bounds check: the caller keeps i + c*tau below the series length.
    double at(std::size_t i, std::size_t c) const { return z[i + c * tau]; }
};

// Equal-frequency bins of the part z[from, from + L) from the global ascending order of z: walking the
// order once and counting only the part's members gives each value's "number of values <= it" in O(n).
void part_quantile_bins(std::span<const double> z, const std::vector<std::size_t>& order, std::size_t from,
                        std::size_t L, std::size_t bins, std::vector<uint32_t>& out)
{
    // Needs from + L <= z.size() and order to be all indices of z sorted ascending by value.
    out.assign(L, 0);
    const std::size_t to = from + L;
    auto member = [&](std::size_t idx) { return idx >= from && idx < to; };
    std::size_t below = 0;
    for (std::size_t g = 0; g < order.size();) {
        std::size_t e = g, in_group = 0;
        while (e < order.size() && z[order[e]] == z[order[g]]) in_group += member(order[e++]);
        below += in_group;
        if (in_group > 0) {
            // below counts part values <= this value, so the bin is floor((below-1)/L*bins); e.g.
            // L = 100, bins = 10, below = 35 gives floor(3.4) = 3, and all tied members share the
            // bin of the group's top rank.
            const double b = std::floor(static_cast<double>(below - 1) / static_cast<double>(L) * static_cast<double>(bins));
            const auto bin = static_cast<uint32_t>(std::min(static_cast<double>(bins - 1), b));
            for (std::size_t q = g; q < e; ++q)
                if (member(order[q])) out[order[q] - from] = bin;
        }
        g = e;
    }
}

double average_mutual_information(std::span<const double> z, const std::vector<std::size_t>& order, std::size_t k,
                                  std::size_t bins, bool quantile)
{
    // Needs k < z.size(); the pairs are (z[t], z[t+k]) for t < L.
    const std::size_t L = z.size() - k;
    std::vector<uint32_t> lead, trail;
    // Quantile bins reuse the one global order; linear bins scale each part by its own minimum and
    // maximum.
    if (quantile) {
        part_quantile_bins(z, order, 0, L, bins, lead);
        part_quantile_bins(z, order, k, L, bins, trail);
    } else {
        lead = ami::linear_binning(z.subspan(0, L), bins);
        trail = ami::linear_binning(z.subspan(k, L), bins);
    }
    std::vector<uint64_t> joint(bins * bins, 0), pa(bins, 0), pb(bins, 0);
    for (std::size_t t = 0; t < L; ++t) {
        ++joint[lead[t] * bins + trail[t]];
        ++pa[lead[t]];
        ++pb[trail[t]];
    }
    const auto Ld = static_cast<double>(L);
    double mi = 0.0;
    // The result is in nats; empty cells are skipped, and any cell with c > 0 has non-zero
    // marginals, so the log argument is positive.
    for (std::size_t a = 0; a < bins; ++a)
        for (std::size_t b = 0; b < bins; ++b) {
            const uint64_t c = joint[a * bins + b];
            if (c == 0) continue;
            const double pab = static_cast<double>(c) / Ld;
            mi += pab * std::log(pab / ((static_cast<double>(pa[a]) / Ld) * (static_cast<double>(pb[b]) / Ld)));
        }
    return mi;
}

// First index i with v[i] <= v[0] / e, if any.
std::optional<std::size_t> first_below_e(const std::vector<double>& v)
{
    // Index 0 is returned only when v[0] <= v[0]/e, that is, when v[0] is not positive; an empty v
    // gives nullopt.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] <= v[0] / kE) return i;
    return std::nullopt;
}

// Exact nearest neighbours among delay vectors of dimension d (coordinates read from z), with a k-d tree.
// The smallest index wins ties: a subtree is skipped, and a partial sum ends a candidate, only when strictly
// farther than the best, so every tied candidate is compared.
class NeighbourTree {
public:
    // Only idx_ is reordered; the coordinates stay in the series, read through v.
    NeighbourTree(const Delayed& v, std::size_t count, std::size_t d) : v_(v), d_(d), idx_(count)
    {
        std::iota(idx_.begin(), idx_.end(), std::size_t{0});
        nodes_.reserve(2 * count / kLeaf + 2);
        build(0, count);
    }

    // (squared distance, index) of the nearest vector j != i.
    std::pair<double, std::size_t> nearest(std::size_t i) const
    {
        // best starts at infinity and bj at SIZE_MAX, so the first vector whose distance is finite
        // is taken.
        Query q{i, kInf, SIZE_MAX, std::vector<double>(d_, 0.0)};
        search(0, 0.0, q);
        return {q.best, q.bj};
    }

private:
    static constexpr std::size_t kLeaf = 12;
    struct Node {
        std::size_t lo, hi, axis = 0, left = 0, right = 0;
        double split = 0;
        bool leaf = true;
    };
    struct Query {
        std::size_t i;
        double best;
        std::size_t bj;
        std::vector<double> off;  // per axis, the offset of the current cell from the query point
    };

    std::size_t build(std::size_t lo, std::size_t hi)
    {
        const std::size_t id = nodes_.size();
        nodes_.push_back(Node{lo, hi});
        // Ranges of at most kLeaf points stay leaves.
        if (hi - lo <= kLeaf) return id;
        // The split axis is the one with the widest range; with strict >, equal widths keep the
        // lowest axis.
        std::size_t axis = 0;
        double widest = -1.0;
        for (std::size_t c = 0; c < d_; ++c) {
            double mn = kInf, mx = -kInf;
            for (std::size_t q = lo; q < hi; ++q) {
                mn = std::min(mn, v_.at(idx_[q], c));
                mx = std::max(mx, v_.at(idx_[q], c));
            }
            if (mx - mn > widest) {
                widest = mx - mn;
                axis = c;
            }
        }
        // widest also stays -1 when d_ is 0, which also gives a single leaf.
        if (widest <= 0.0) return id;  // all points equal: one leaf
        const std::size_t mid = lo + (hi - lo) / 2;
        // A median partition: [lo, mid) holds values <= split and [mid, hi) values >= split, so
        // equal values may fall on both sides.
        std::nth_element(idx_.begin() + static_cast<std::ptrdiff_t>(lo), idx_.begin() + static_cast<std::ptrdiff_t>(mid),
                         idx_.begin() + static_cast<std::ptrdiff_t>(hi),
                         [&](std::size_t a, std::size_t b) { return v_.at(a, axis) < v_.at(b, axis); });
        const double split = v_.at(idx_[mid], axis);
        const std::size_t left = build(lo, mid);
        const std::size_t right = build(mid, hi);
        Node& n = nodes_[id];
        n.leaf = false;
        n.axis = axis;
        n.split = split;
        n.left = left;
        n.right = right;
        return id;
    }

    void visit(std::size_t j, Query& q) const
    {
        // The query vector itself is never its own neighbour.
        if (j == q.i) return;
        double acc = 0.0;
        for (std::size_t c = 0; c < d_; ++c) {
            const double diff = v_.at(q.i, c) - v_.at(j, c);
            acc += diff * diff;
            // The candidate is abandoned only when strictly farther, so an exact tie is summed to
            // the end.
            if (acc > q.best) return;
        }
        // acc <= best holds here, so the second test takes only an equal distance with a smaller
        // index.
        if (acc < q.best || j < q.bj) {
            q.best = acc;
            q.bj = j;
        }
    }

    // Left subtree values are <= split, right subtree values are >= split. rd is a lower bound of the squared
    // distance to any point of the cell (the sum of the squared per-axis offsets); the far cell is skipped
    // only when its bound exceeds the best by more than rounding could explain.
    void search(std::size_t id, double rd, Query& q) const
    {
        const Node& n = nodes_[id];
        if (n.leaf) {
            for (std::size_t k = n.lo; k < n.hi; ++k) visit(idx_[k], q);
            return;
        }
        const double diff = v_.at(q.i, n.axis) - n.split;
        // A query lying on the split plane descends left first.
        const std::size_t near = diff <= 0 ? n.left : n.right, far = diff <= 0 ? n.right : n.left;
        search(near, rd, q);
        const double saved = q.off[n.axis];
        // The axis's old offset is replaced by the distance to the split plane; e.g. rd = 0.5,
        // saved = 0.3, diff = 0.6 gives 0.5 - 0.09 + 0.36 = 0.77.
        const double far_rd = rd - saved * saved + diff * diff;
        if (far_rd <= q.best * (1.0 + 1e-9)) {
            q.off[n.axis] = diff;
            search(far, far_rd, q);
            // Restoring the offset keeps off valid for the sibling searches higher up.
            q.off[n.axis] = saved;
        }
    }

    Delayed v_;
    std::size_t d_;
    std::vector<std::size_t> idx_;
    std::vector<Node> nodes_;
};

double false_neighbour_ratio(std::span<const double> z, uint64_t d, uint64_t tau, double sigma, const GpOptions& o)
{
    const std::size_t n = z.size();
    // nd vectors have d coordinates; the first nd1 also have a (d+1)-th coordinate, which the test
    // needs.
    const std::size_t nd = n - (d - 1) * tau, nd1 = n - d * tau;
    // Too few vectors count as all false neighbours.
    if (nd <= 1 || nd1 == 0) return 1.0;
    const Delayed v{z.data(), tau};
    const NeighbourTree tree(v, nd, d);
    std::size_t counted = 0, false_count = 0;
    for (std::size_t i = 0; i < nd1; ++i) {
        const auto [d2, j] = tree.nearest(i);
        // A neighbour without a (d+1)-th coordinate is left out, neither false nor counted.
        if (j >= nd1) continue;
        ++counted;
        const double extra = v.at(i, d) - v.at(j, d);
        const double R = std::sqrt(d2);
        const double R1 = std::sqrt(d2 + extra * extra);
        // A neighbour is false when the extra coordinate stretches the distance by more than
        // fnn_rtol relative, which is skipped for R near 0, or is more than fnn_atol series
        // deviations apart.
        const bool grows = R > 1e-12 && (R1 - R) / R > o.fnn_rtol;
        const bool apart = std::fabs(extra) / sigma > o.fnn_atol;
        if (grows || apart) ++false_count;
    }
    // No counted vector also gives 1.0.
    return counted == 0 ? 1.0 : static_cast<double>(false_count) / static_cast<double>(counted);
}

struct Standardised {
    std::vector<double> z;
};

struct Moments {
    double mean, sd;  // sd with divisor n
};

Moments population_moments(std::span<const double> x)
{
    double s = 0.0;
    for (double v : x) s += v;
    // An empty span divides by zero; standardise and the series passed to it have at least
    // kMinLength points.
    const double mean = s / static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return {mean, std::sqrt(ss / static_cast<double>(x.size()))};
}

GpOutcome<Standardised> standardise(std::span<const double> x)
{
    const std::size_t n = x.size();
    // The error carries the needed and received lengths for its message.
    if (n < kMinLength) return GpError{GpErrorKind::SeriesTooShort, kMinLength, n, {}};
    for (double v : x)
        if (!std::isfinite(v)) return numerical("输入序列包含 NaN 或无穷值");
    const auto [mean, sd] = population_moments(x);
    // A spread below 1e-12 is refused before it could be divided by.
    if (sd < 1e-12) return simple(GpErrorKind::SeriesTooConstant);
    Standardised out;
    out.z.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.z[i] = (x[i] - mean) / sd;
    return out;
}

struct Fit {
    std::size_t start, end;
    double slope, intercept, r2;
};

void set_fit(GpResult& r, const Fit& f)
{
    r.fit_start = f.start;
    r.fit_end = f.end;
    r.d2_est = f.slope;
    r.fit_intercept = f.intercept;
    r.fit_r2 = f.r2;
}

// Ordinary least squares without the denominator test; R^2 0 when y has no spread.
Fit plain_fit(const std::vector<double>& x, const std::vector<double>& y, std::size_t s, std::size_t e)
{
    // Needs e > s.
    const auto L = static_cast<double>(e - s);
    // A flat curve (e.g. every sum zero) is a level line, exactly.
    if (std::all_of(y.begin() + static_cast<std::ptrdiff_t>(s), y.begin() + static_cast<std::ptrdiff_t>(e),
                    [&](double v) { return v == y[s]; }) &&
        std::isfinite(y[s]))
        return {s, e, 0.0, y[s], 0.0};
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (std::size_t k = s; k < e; ++k) {
        sx += x[k];
        sy += y[k];
        sxy += x[k] * y[k];
        sxx += x[k] * x[k];
    }
    // With constant x, the denominator is zero and the slope is not finite.
    const double slope = (L * sxy - sx * sy) / (L * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / L;
    const double my = sy / L;
    double tot = 0, res = 0;
    for (std::size_t k = s; k < e; ++k) {
        tot += (y[k] - my) * (y[k] - my);
        const double r = y[k] - intercept - slope * x[k];
        res += r * r;
    }
    return {s, e, slope, intercept, tot > 0 ? 1.0 - res / tot : 0.0};
}

GpOutcome<Fit> fit_scaling_range(const std::vector<double>& cs, const std::vector<double>& log_r,
                                 const std::vector<double>& log_c, const GpOptions& o, uint64_t m)
{
    const std::size_t nr = cs.size();
    const auto [mnit, mxit] = std::minmax_element(cs.begin(), cs.end());
    const double minC = *mnit, maxC = *mxit;
    // alpha weighs the spread of local slopes against R^2; it is cut to 80% above dimension 10.
    double alpha = o.stability_alpha * (m > 10 ? 0.8 : 1.0);
    std::pair<double, double> first{o.c_lo, o.c_hi};
    // When the sums span less than 0.1, the first window widens from half the minimum to halfway
    // between the maximum and 1, and the penalty halves.
    if (maxC - minC < 0.1) {
        alpha *= 0.5;
        first = {0.5 * minC, maxC + 0.5 * (1.0 - maxC)};
    }
    // Windows are tried in order: configured (or widened), 10% inside the sums' range, 1% inside,
    // then all of (0, 1); bounds are strict.
    const std::pair<double, double> windows[4] = {first, {1.1 * minC, 0.9 * maxC}, {1.01 * minC, 0.99 * maxC}, {0.0, 1.0}};
    // Example: nr = 32 gives k_min = 3 and nr = 12 gives 1.
    const std::size_t k_min = 26 * nr / 256;
    // Example: nr = 32 with a large fit_max_len gives l_max = 16; it is never below k_min + 2.
    const std::size_t l_max = std::max<std::size_t>(std::min<uint64_t>(nr / 2, o.fit_max_len), k_min + 2);
    // 5-point slopes are defined only at centres with two points on each side.
    const auto slopes5 = linear_segment::calculate_local_slopes(log_r, log_c, 5);

    for (const auto& [lo, hi] : windows) {
        std::vector<bool> inside(nr);
        std::vector<std::size_t> starts;
        for (std::size_t k = 0; k < nr; ++k) {
            inside[k] = lo < cs[k] && cs[k] < hi;
            if (inside[k]) starts.push_back(k);
        }
        if (starts.size() < k_min) continue;
        double best = -kInf;
        std::optional<Fit> chosen;
        // Longest lengths are tried first; L >= 1 and the break below keep the unsigned L from
        // wrapping when k_min is 0.
        for (std::size_t L = l_max; L >= k_min && L >= 1; --L) {
            for (std::size_t s : starts) {
                if (s + L > nr) continue;
                bool all = true;
                // Every point of the segment must lie inside the window, so segments are
                // contiguous runs.
                for (std::size_t k = s; k < s + L && all; ++k) all = inside[k];
                if (!all) continue;
                const auto reg = utils::linear_regression({log_r.data() + s, L}, {log_c.data() + s, L});
                // Segments whose regression is refused are skipped.
                if (!std::holds_alternative<utils::Line>(reg)) continue;
                const auto line = std::get<utils::Line>(reg);
                std::vector<double> defined;
                for (std::size_t k = s; k < s + L; ++k)
                    if (slopes5[k]) defined.push_back(*slopes5[k]);
                double sigma = 0.0;
                if (defined.size() >= 2) {
                    const double mean = std::accumulate(defined.begin(), defined.end(), 0.0) / static_cast<double>(defined.size());
                    double ss = 0.0;
                    for (double v : defined) ss += (v - mean) * (v - mean);
                    sigma = std::sqrt(ss / static_cast<double>(defined.size() - 1));
                }
                // The score is R^2 minus alpha times the sample deviation of the defined 5-point
                // slopes in the segment, which is 0 with fewer than two of them.
                const double score = line.r2 - alpha * sigma;
                // Scores within 1e-12 count as tied; a tie goes to the longer segment, then the
                // earlier start.
                bool take = score > best + 1e-12;
                if (!take && chosen && std::fabs(score - best) <= 1e-12) {
                    const std::size_t cl = chosen->end - chosen->start;
                    take = L > cl || (L == cl && s < chosen->start);
                }
                if (take) {
                    double mx = 0, my = 0;
                    for (std::size_t k = s; k < s + L; ++k) {
                        mx += log_r[k];
                        my += log_c[k];
                    }
                    mx /= static_cast<double>(L);
                    my /= static_cast<double>(L);
                    // The intercept equals the regression's (mean y minus slope times mean x).
                    chosen = Fit{s, s + L, line.slope, my - line.slope * mx, line.r2};
                    best = score;
                }
            }
            if (L == 0) break;
        }
        // The first window with any accepted segment wins, even if a later window would score
        // higher.
        if (chosen) return *chosen;
    }
    // Fallback: plain fit over the middle half, e.g. [8, 24) for nr = 32; too short a half is
    // NoLinearSegment.
    const std::size_t s = nr / 4, e = 3 * nr / 4;
    if (nr < k_min || e - s < k_min) return simple(GpErrorKind::NoLinearSegment);
    return plain_fit(log_r, log_c, s, e);
}

// Radii, correlation sums and the fit for a set of delay vectors.
GpOutcome<GpResult> correlation_stage(const std::vector<double>& vectors, std::size_t count, uint64_t m,
                                      uint64_t theiler, uint64_t n_r, const GpOptions& o)
{
    // The sums span n_r radii between the configured percentiles of pair distances.
    auto sums = correlation_sum::calculate_correlation_sum(vectors, count, m, theiler, n_r, o.r_percentile_lo,
                                                           o.r_percentile_hi);
    if (auto* text = std::get_if<std::string>(&sums)) return numerical(*text);
    auto& [rs, cs] = std::get<0>(sums);
    GpResult r;
    r.log_r.resize(rs.size());
    r.log_c.resize(rs.size());
    for (std::size_t k = 0; k < rs.size(); ++k) {
        r.log_r[k] = std::log(rs[k]);
        // Zero sums become kLogZero rather than -inf.
        r.log_c[k] = cs[k] > 0 ? std::log(cs[k]) : kLogZero;
    }
    auto fit = fit_scaling_range(cs, r.log_r, r.log_c, o, m);
    if (auto* e = std::get_if<GpError>(&fit)) return *e;
    const auto& f = std::get<Fit>(fit);
    // The reported slopes use 7-point windows, while the fit scoring used 5-point ones.
    r.local_slopes = linear_segment::calculate_local_slopes(r.log_r, r.log_c, 7);
    r.rs = std::move(rs);
    r.cs = std::move(cs);
    set_fit(r, f);
    return r;
}

// Squared distances of the pairs (i, j), j = from .. count-1, into buf; coordinates column-major. The
// columns are swept in chunks that stay in the first-level cache.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) void row_distances(const std::vector<double>& cols,
                                                                      std::size_t count, std::size_t dim,
                                                                      std::size_t i, std::size_t from,
                                                                      std::vector<double>& buf)
{
    // Each chunk of 256 outputs receives every column before the next chunk starts; buf[t] is the
    // squared distance from vector i to vector from + t.
    constexpr std::size_t kChunk = 256;
    const std::size_t len = count - from;
    buf.resize(len);
    double* __restrict out = buf.data();
    for (std::size_t t0 = 0; t0 < len; t0 += kChunk) {
        const std::size_t t1 = std::min(len, t0 + kChunk);
        for (std::size_t t = t0; t < t1; ++t) out[t] = 0.0;
        for (std::size_t c = 0; c < dim; ++c) {
            // Column c holds coordinate c of all count vectors.
            const double* col = cols.data() + c * count;
            const double xi = col[i];
            const double* __restrict cj = col + from;
            for (std::size_t t = t0; t < t1; ++t) {
                const double d = cj[t] - xi;
                out[t] += d * d;
            }
        }
    }
}

// Index of the first radius whose square reaches d2 (n_r when none), without branches.
std::size_t first_radius(const std::vector<double>& r2, double d2)
{
    // Branch-free lower bound over the ascending r2: the first k with r2[k] >= d2. For r2 = {1, 4,
    // 9} and d2 = 4, it goes lo 0, len 1, then lo 1, len 0, and returns 1.
    std::size_t lo = 0, len = r2.size();
    while (len > 0) {
        const std::size_t half = len / 2;
        const std::size_t right = r2[lo + half] < d2;
        lo += right * (half + 1);
        // After a right step, len - half - 1 elements remain, or half after a left step.
        len = half + right * (len - 2 * half - 1);
    }
    return lo;
}

// The order statistics at ranks u and v of every pair's squared distance, by a histogram of the top bits
// of the (non-negative) doubles and a second pass that keeps only the two buckets holding those ranks.
std::pair<double, double> pair_order_statistics(const std::vector<double>& cols, std::size_t count, std::size_t dim,
                                                uint64_t u, uint64_t v)
{
    // For non-negative doubles, the bit pattern ordering matches the value ordering, so the top 16
    // bits give 65536 buckets in value order.
    constexpr int kShift = 48;  // 16 bucket bits: the counts stay in cache
    std::vector<uint64_t> hist(std::size_t{1} << (64 - kShift), 0);
    std::vector<double> buf;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        row_distances(cols, count, dim, i, i + 1, buf);
        // This pass counts every pair i < j, with no Theiler exclusion.
        for (double d : buf) ++hist[std::bit_cast<uint64_t>(d) >> kShift];
    }
    auto locate = [&](uint64_t rank) {
        uint64_t before = 0;
        for (std::size_t b = 0; b < hist.size(); ++b) {
            // The bucket holding the rank, and the rank counted from that bucket's start.
            if (rank < before + hist[b]) return std::pair<std::size_t, uint64_t>{b, rank - before};
            before += hist[b];
        }
        // A rank past all counts falls to the last bucket; both ranks here are below J.
        return std::pair<std::size_t, uint64_t>{hist.size() - 1, 0};
    };
    const auto [bu, ru] = locate(u);
    const auto [bv, rv] = locate(v);
    std::vector<double> in_u, in_v;
    // Distances are recomputed instead of storing all J of them.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        row_distances(cols, count, dim, i, i + 1, buf);
        for (double d : buf) {
            const auto b = std::bit_cast<uint64_t>(d) >> kShift;
            if (b == bu) in_u.push_back(d);
            if (b == bv) in_v.push_back(d);
        }
    }
    // Selecting within the bucket gives the exact order statistic.
    std::nth_element(in_u.begin(), in_u.begin() + static_cast<std::ptrdiff_t>(ru), in_u.end());
    std::nth_element(in_v.begin(), in_v.begin() + static_cast<std::ptrdiff_t>(rv), in_v.end());
    return {in_u[ru], in_v[rv]};
}

uint64_t percentile_rank(double pct, uint64_t J)
{
    // Example: pct = 10, J = 45 gives floor(4.4) = 4; negative or NaN percentages give 0 and
    // results are capped at J-1.
    const double p = std::floor(pct / 100.0 * static_cast<double>(J - 1));
    if (!(p >= 0.0)) return 0;
    return p >= static_cast<double>(J - 1) ? J - 1 : static_cast<uint64_t>(p);
}

}  // namespace

std::string GpError::message() const
{
    // Only SeriesTooShort uses needed and received, and only NumericalProblem appends text.
    switch (kind) {
    case GpErrorKind::SeriesTooShort:
        return "输入序列过短，需要至少 " + std::to_string(needed) + " 个点，得到 " + std::to_string(received);
    case GpErrorKind::SeriesTooConstant:
        return "输入序列过于恒定，标准差为 0";
    case GpErrorKind::InvalidEmbedding:
        return "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度";
    case GpErrorKind::NeighbourSearchFailed:
        return "KD-Tree 构建失败";
    case GpErrorKind::NoLinearSegment:
        return "未找到有效的线性段用于拟合";
    case GpErrorKind::NumericalProblem:
        return "数值计算问题：" + text;
    }
    return {};
}

namespace ami {

std::vector<uint32_t> quantile_binning(std::span<const double> values, std::size_t bins)
{
    const std::size_t L = values.size();
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> out(L);
    for (std::size_t i = 0; i < L; ++i) {
        // r is the count of values <= values[i] minus 1, so ties share their group's top rank;
        // e.g. L = 10, bins = 4, r = 9 gives floor(3.6) = 3.
        const auto r = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), values[i]) - sorted.begin() - 1);
        const double b = std::floor(r / static_cast<double>(L) * static_cast<double>(bins));
        out[i] = static_cast<uint32_t>(std::min(static_cast<double>(bins - 1), b));
    }
    return out;
}

std::vector<uint32_t> linear_binning(std::span<const double> values, std::size_t bins)
{
    std::vector<uint32_t> out(values.size(), 0);
    if (values.empty()) return out;
    const auto [mnit, mxit] = std::minmax_element(values.begin(), values.end());
    const double mn = *mnit, mx = *mxit;
    // A span without spread puts every value in bin 0.
    if (mx - mn < 1e-12) return out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double b = std::floor((values[i] - mn) / (mx - mn) * static_cast<double>(bins));
        // The maximum maps to bins and is clamped into the last bin.
        out[i] = static_cast<uint32_t>(std::min(static_cast<double>(bins - 1), b));
    }
    return out;
}

}  // namespace ami

namespace embedding {

GpOutcome<std::vector<double>> build_delay_embedding(std::span<const double> z, uint64_t m, uint64_t tau)
{
    // A delay of 0 repeats one value m times; it is refused like a combination that does not fit.
    if (tau == 0 || !fits(z.size(), m, tau)) return simple(GpErrorKind::InvalidEmbedding);
    // Row-major, m coordinates per vector; e.g. n = 10, m = 3, tau = 2 gives N = 6, and vector 0
    // is z0, z2, z4.
    const std::size_t N = z.size() - (m - 1) * tau;
    std::vector<double> out(N * m);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < m; ++c) out[i * m + c] = z[i + c * tau];
    return out;
}

}  // namespace embedding

namespace correlation_sum {

std::variant<std::pair<std::vector<double>, std::vector<double>>, std::string> calculate_correlation_sum(
    std::span<const double> vectors, std::size_t count, std::size_t dim, uint64_t theiler, std::size_t n_r,
    double lo, double hi)
{
    // J counts all pairs and is used only for the percentile ranks; the counted pairs below
    // exclude the Theiler band.
    const uint64_t J = count < 2 ? 0 : static_cast<uint64_t>(count) * (count - 1) / 2;
    if (J == 0) return std::string("距离列表为空");
    // Transposed to column-major for row_distances.
    std::vector<double> cols(count * dim);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t c = 0; c < dim; ++c) cols[c * count + i] = vectors[i * dim + c];

    const auto [du2, dv2] = pair_order_statistics(cols, count, dim, percentile_rank(lo, J), percentile_rank(hi, J));
    const double r_hi = std::sqrt(dv2);
    // The lower radius is half the root of the low-percentile squared distance, kept at least
    // 1e-12 so its log is finite.
    const double r_lo = std::max(0.5 * std::sqrt(du2), 1e-12);
    if (r_hi <= r_lo) return std::string("半径范围无效");

    std::vector<double> rs(n_r), r2(n_r);
    // n_r log-spaced radii from r_lo to r_hi inclusive; n_r of 1 would divide by zero, and every
    // caller here passes 12 or more.
    const double a = std::log(r_lo), step = (std::log(r_hi) - a) / static_cast<double>(n_r - 1);
    for (std::size_t k = 0; k < n_r; ++k) {
        rs[k] = std::exp(a + static_cast<double>(k) * step);
        r2[k] = rs[k] * rs[k];
    }
    // Each counted pair lands at the first radius that reaches it; the sums are the running totals. A bucket
    // of the top bits that holds no squared radius sends all its values to one radius, read from a table;
    // only values in the few buckets holding a squared radius are searched (20 bits: 1/256 of an octave).
    constexpr int kShift = 44;
    constexpr uint8_t kSearch = 0xFF;
    // 2^20 buckets; radius indices stay below 0xFF, so a class can never be mistaken for the
    // search marker.
    std::vector<uint8_t> klass(std::size_t{1} << (64 - kShift), kSearch);
    {
        std::size_t k = 0;
        for (std::size_t b = 0; b < klass.size(); ++b) {
            while (k < n_r && (std::bit_cast<uint64_t>(r2[k]) >> kShift) < b) ++k;
            const bool holds = k < n_r && (std::bit_cast<uint64_t>(r2[k]) >> kShift) == b;
            // A bucket without a squared radius maps to the first radius above it, or n_r when it
            // is above all radii.
            klass[b] = holds ? kSearch : static_cast<uint8_t>(k);
        }
    }
    std::vector<uint64_t> first_reached(n_r + 1, 0);
    uint64_t P = 0;
    std::vector<double> buf;
    for (std::size_t i = 0; i < count; ++i) {
        // Later rows have even fewer partners, so the loop stops at the first row with none.
        if (theiler >= count - i - 1) break;  // pairs need j - i > theiler
        const std::size_t from = i + theiler + 1;
        row_distances(cols, count, dim, i, from, buf);
        // P counts only the pairs actually compared, so it is the divisor of the sums.
        P += buf.size();
        for (double d : buf) {
            const uint8_t c = klass[std::bit_cast<uint64_t>(d) >> kShift];
            // Slot n_r collects pairs beyond the largest radius; it never enters a sum, so the
            // last sum can stay below 1.
            ++first_reached[c == kSearch ? first_radius(r2, d) : c];
        }
    }
    std::vector<double> cs(n_r, 0.0);
    uint64_t run = 0;
    for (std::size_t k = 0; k < n_r; ++k) {
        run += first_reached[k];
        // cs[k] is the fraction of counted pairs with squared distance <= r2[k].
        cs[k] = P == 0 ? 0.0 : static_cast<double>(run) / static_cast<double>(P);
    }
    return std::pair{std::move(rs), std::move(cs)};
}

}  // namespace correlation_sum

namespace linear_segment {

std::vector<std::optional<double>> calculate_local_slopes(std::span<const double> x, std::span<const double> y,
                                                          std::size_t b)
{
    const std::size_t n = x.size();
    std::vector<std::optional<double>> out(n);
    // With fewer than b points, every slope is empty.
    if (n < b) return out;
    // The window is odd (b, or b+1 when b is even) and centred at i + h; e.g. b = 4 or 5 both give
    // q = 5, h = 2. Ends and refused fits stay empty.
    const std::size_t q = b % 2 == 1 ? b : b + 1, h = b / 2;
    for (std::size_t i = 0; i + q <= n; ++i) {
        const auto reg = utils::linear_regression(x.subspan(i, q), y.subspan(i, q));
        if (const auto* line = std::get_if<utils::Line>(&reg)) out[i + h] = line->slope;
    }
    return out;
}

}  // namespace linear_segment

namespace utils {

std::variant<Line, std::string> linear_regression(std::span<const double> x, std::span<const double> y)
{
    const std::size_t n = x.size();
    if (n != y.size() || n < 2) return std::string("线性回归需要至少2个等长数据点");
    const auto nd = static_cast<double>(n);
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sx += x[k];
        sy += y[k];
        sxy += x[k] * y[k];
        sxx += x[k] * x[k];
    }
    const double D = nd * sxx - sx * sx;
    // Near-constant x is refused instead of giving an unbounded slope.
    if (std::fabs(D) < 1e-12) return std::string("线性回归分母过小");
    const double slope = (nd * sxy - sx * sy) / D;
    const double intercept = (sy - slope * sx) / nd;
    const double my = sy / nd;
    double tot = 0, res = 0;
    for (std::size_t k = 0; k < n; ++k) {
        tot += (y[k] - my) * (y[k] - my);
        const double r = y[k] - intercept - slope * x[k];
        res += r * r;
    }
    // Flat y counts as a perfect fit here (1.0), unlike plain_fit's 0; otherwise R^2 is clamped to
    // [0, 1].
    const double r2 = std::fabs(tot) < 1e-12 ? 1.0 : std::clamp(1.0 - res / tot, 0.0, 1.0);
    return Line{slope, intercept, r2};
}

}  // namespace utils

GpOutcome<GpResult> internal_gp_correlation_dimension(std::span<const double> x, const std::optional<GpOptions>& opts)
{
    // Default options are used when none are given.
    const GpOptions o = opts.value_or(GpOptions{});
    auto st = standardise(x);
    if (auto* e = std::get_if<GpError>(&st)) return *e;
    const std::vector<double>& z = std::get<Standardised>(st).z;
    const std::size_t n = z.size();

    std::vector<uint64_t> ami_lags;
    std::vector<double> ami_values;
    uint64_t tau;
    if (o.tau_override) {
        tau = *o.tau_override;
    } else {
        // Example: n = 1000 gives min(200, ami_max_lag, 999).
        const uint64_t max_lag = std::min<uint64_t>({std::max<uint64_t>(n / 10, 200), o.ami_max_lag, n - 1});
        if (max_lag == 0) return numerical("ami_max_lag 为 0，无法由互信息确定延迟 τ");
        // Bin counts are held to [8, 64].
        const std::size_t bins = std::clamp<uint64_t>(o.ami_n_bins, 8, 64);
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // A stable sort keeps equal values in index order; the single order serves every lag.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return z[a] < z[b]; });
        for (uint64_t k = 1; k <= max_lag; ++k) {
            ami_lags.push_back(k);
            ami_values.push_back(average_mutual_information(z, order, k, bins, o.ami_quantile_bins));
        }
        const auto& v = ami_values;
        const std::size_t K = v.size();
        std::optional<std::size_t> pick;
        // Lag k sits at index k-1, so the first strict interior minimum at index i means tau = i +
        // 1.
        if (K >= 3)
            for (std::size_t i = 1; i + 1 < K && !pick; ++i)
                if (v[i - 1] > v[i] && v[i] < v[i + 1]) pick = i;
        if (!pick) pick = first_below_e(v);
        // With no minimum and no 1/e crossing, tau is a tenth of the lags tried, at least 1.
        tau = pick ? *pick + 1 : std::max<uint64_t>(K / 10, 1);
    }

    std::vector<uint64_t> fnn_ms;
    std::vector<double> fnn_ratios;
    uint64_t m;
    if (o.m_override) {
        m = *o.m_override;
    } else {
        if (o.fnn_m_max >= 2) {
            // Example: n = 2000 gives min(40, fnn_m_max).
            const uint64_t d_max = std::min<uint64_t>(std::max<uint64_t>(n / 50, 20), o.fnn_m_max);
            // z is already standardised, so this is 1 up to rounding.
            const double sigma = population_moments(z).sd;
            for (uint64_t d = 2; d <= d_max; ++d) {
                // Each d needs d+1 coordinates; one that does not fit ends the whole call with
                // InvalidEmbedding.
                if (tau == 0 || !fits(n, d + 1, tau)) return simple(GpErrorKind::InvalidEmbedding);
                fnn_ms.push_back(d);
                fnn_ratios.push_back(false_neighbour_ratio(z, d, tau, sigma, o));
            }
        }
        std::optional<uint64_t> pick;
        for (std::size_t k = 0; k < fnn_ms.size() && !pick; ++k)
            if (fnn_ratios[k] <= o.fnn_threshold) pick = fnn_ms[k];
        // The first d whose ratio is at most the threshold is picked; otherwise d_max (one past
        // the count tried from 2), or 1 when nothing was tried.
        m = pick ? *pick : (fnn_ms.empty() ? 1 : fnn_ms.size() + 1);
    }

    // Short series ignore any m or tau override.
    if (n <= kShortSeriesMax) {
        m = 10;
        tau = 1;
    } else {
        const uint64_t floor_m = n <= 100 ? 3 : 2;
        // Stepping m, then tau, down by one until the vectors fit, taken in jumps so huge overrides end at once.
        while (m >= 1 && tau >= 1 && !fits(n, m, tau)) {
            if (m > floor_m) {
                // (n-1)/tau + 1 is the largest m that fits tau; e.g. n = 150, tau = 20, m = 12
                // gives 8, and 7*20+1 = 141 <= 150 fits.
                m = std::max(floor_m, std::min(m - 1, (n - 1) / tau + 1));
            } else if (tau > 1) {
                tau = m > 1 ? std::max<uint64_t>(1, std::min(tau - 1, (n - 1) / (m - 1))) : tau - 1;
            } else {
                // Last resort m = 12, tau = 1; if it still does not fit, the embedding returns
                // InvalidEmbedding.
                m = 12;
                tau = 1;
                break;
            }
        }
    }

    uint64_t theiler;
    if (o.theiler_override) {
        theiler = *o.theiler_override;
    } else {
        // 10*tau saturates at UINT64_MAX, then shrinks to the lag where AMI first falls to 1/e of
        // its lag-1 value; it is at least 1.
        uint64_t w = tau > UINT64_MAX / 10 ? UINT64_MAX : 10 * tau;
        if (!ami_values.empty())
            if (auto i = first_below_e(ami_values)) w = std::min(w, ami_lags[*i]);
        theiler = std::max<uint64_t>(w, 1);
    }

    auto emb = embedding::build_delay_embedding(z, m, tau);
    if (auto* e = std::get_if<GpError>(&emb)) return *e;
    const auto& vectors = std::get<std::vector<double>>(emb);
    // The vector count is the embedding size over m.
    auto res = correlation_stage(vectors, vectors.size() / m, m, theiler, radii_for_length(n), o);
    if (auto* e = std::get_if<GpError>(&res)) return *e;
    auto& r = std::get<GpResult>(res);
    r.ami_lags = std::move(ami_lags);
    r.ami_values = std::move(ami_values);
    r.fnn_ms = std::move(fnn_ms);
    r.fnn_ratios = std::move(fnn_ratios);
    r.tau = r.optimal_tau = tau;
    r.m = r.optimal_m = m;
    r.theiler = theiler;
    return res;
}

GpOutcome<GpResult> gp_correlation_dimension_auto(std::span<const double> x)
{
    const std::size_t n = x.size();
    // Long series run the full pipeline with default options.
    if (n > kShortSeriesMax) return internal_gp_correlation_dimension(x, std::nullopt);
    auto st = standardise(x);
    if (auto* e = std::get_if<GpError>(&st)) return *e;
    const auto& z = std::get<Standardised>(st).z;
    // Fixed dimension 10, delay 1, Theiler 1, 12 radii and percentiles 10 to 90.
    constexpr uint64_t kM = 10, kNr = 12;
    auto emb = embedding::build_delay_embedding(z, kM, 1);
    if (auto* e = std::get_if<GpError>(&emb)) return *e;
    const auto& vectors = std::get<std::vector<double>>(emb);
    auto sums = correlation_sum::calculate_correlation_sum(vectors, vectors.size() / kM, kM, 1, kNr, 10.0, 90.0);
    if (auto* text = std::get_if<std::string>(&sums)) return numerical(*text);
    GpResult r;
    std::tie(r.rs, r.cs) = std::move(std::get<0>(sums));
    r.log_r.resize(kNr);
    r.log_c.resize(kNr);
    for (std::size_t k = 0; k < kNr; ++k) {
        r.log_r[k] = std::log(r.rs[k]);
        r.log_c[k] = std::log(r.cs[k]);  // a zero sum stays -inf here
    }
    r.local_slopes.assign(kNr, std::nullopt);
    // Centred differences over the neighbours of each inner radius; both ends stay empty.
    for (std::size_t i = 1; i + 1 < kNr; ++i) {
        const double dx = r.log_r[i + 1] - r.log_r[i - 1];
        if (std::isfinite(r.log_c[i]) && r.rs[i] > 0 && std::fabs(dx) > 1e-12)
            r.local_slopes[i] = (r.log_c[i + 1] - r.log_c[i - 1]) / dx;
    }
    r.tau = r.optimal_tau = 1;
    r.m = r.optimal_m = kM;
    r.theiler = 1;
    // The middle half of 12 radii is [3, 9), six points.
    set_fit(r, plain_fit(r.log_r, r.log_c, kNr / 4, 3 * kNr / 4));
    return r;
}

}  // namespace qv::gp
