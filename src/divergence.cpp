/*
 * Turns price and volume ticks into trimmed change records, places them in five point spaces and,
 * over rolling windows, measures angles between a reference direction at the newest point and the
 * centroid of the nearest points lying ahead of it along that direction. prepare builds the spaces
 * once per call. roll_window slides a window of w points, keeps running sums for means and
 * covariance, derives up to three directions and hands each position to a callback. slice_theta
 * turns one position and direction into up to three angles, and summary reduces each angle series
 * to five statistics. Every entry point runs prepare, then roll_window, then slice_theta.
 */
#include "divergence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::divergence {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegrees = 57.29577951308232;
// Directions per space: 0 points toward the mean, 1 is the principal axis and 2 is the regression
// line of y on x. Spaces 2 and 3 get only the first two.
constexpr size_t kNdirs[5] = {3, 3, 2, 2, 3};

// l is the count of kept records, and each space holds l points in record order.
struct Prepared {
    size_t l = 0;
    std::array<std::vector<Point>, 5> spaces;
};

// Change records, trimming and the five point spaces; nullopt where the result is an empty list.
qv::Result<std::optional<Prepared>> prepare(std::span<const double> price, std::span<const double> volume) {
    // Needs price.size() ≥ 2 and a non-empty volume, because volume[0] is read at once; every
    // caller checks both first.
    const size_t n = price.size();
    // Each level sums the volumes of its ticks, so every tick needs a volume.
    if (volume.size() < n) return qv::value_error(kVolumeShort);
    std::vector<double> moves, vols;
    // acc sums the volume of the ticks at the current price level. A move records that total and
    // starts the next level with the tick that moved. Prices 10, 10, 11 with volumes 1, 2, 3 give
    // one move of +1 paired with volume 3, and acc restarts at 3.
    double acc = volume[0];
    for (size_t m = 1; m < n; ++m) {
        const double d = price[m] - price[m - 1];
        // Differences of 1e-8 or less count as no move, and so does a NaN difference, because the
        // comparison is then false.
        if (std::fabs(d) > 1e-8) {
            moves.push_back(d);
            vols.push_back(acc);
            acc = volume[m];
        } else {
            acc = acc + volume[m];
        }
    }
    // Fewer than 100 moves here, or 99 or fewer records left after trimming, give an empty result
    // rather than an error.
    if (moves.size() < 100) return std::optional<Prepared>{};
    for (double v : vols)
        if (std::isnan(v)) return qv::value_error(kNaNVolume);  // the trimming sort cannot order it
    std::vector<double> absm(moves.size());
    for (size_t i = 0; i < moves.size(); ++i) absm[i] = std::fabs(moves[i]);
    // percentile_99 takes its vector by value, so absm is moved in while vols is copied and stays
    // in order, keeping moves[i] paired with vols[i].
    const double qm = percentile_99(std::move(absm));
    const double qv = percentile_99(vols);
    std::vector<double> km, kv;
    // A record is kept only if it lies strictly below both thresholds. The largest |move| and the
    // largest volume are therefore always dropped, since neither threshold exceeds the maximum.
    for (size_t i = 0; i < moves.size(); ++i)
        if (std::fabs(moves[i]) < qm && vols[i] < qv) {
            km.push_back(moves[i]);
            kv.push_back(vols[i]);
        }
    if (km.size() <= 99) return std::optional<Prepared>{};
    Prepared pr;
    pr.l = km.size();
    const double ld = static_cast<double>(pr.l);
    for (auto& s : pr.spaces) s.resize(pr.l);
    for (size_t i = 0; i < pr.l; ++i) {
        // Adding 1 before the log maps zero volume to 0.
        const double lv = std::log(kv[i] + 1.0);
        pr.spaces[0][i] = {km[i], lv};
        pr.spaces[1][i] = {km[i], kv[i]};
        pr.spaces[2][i] = {km[i], 0.0};
        pr.spaces[3][i] = {0.0, lv};
        // Space 4 pairs the record's position, scaled into [0, 1), with its move.
        pr.spaces[4][i] = {static_cast<double>(i) / ld, km[i]};
    }
    return std::optional<Prepared>{std::move(pr)};
}

// ok marks a direction that exists at this position; (ex, ey) is then a unit vector.
struct Dir {
    bool ok = false;
    double ex = 0, ey = 0;
};

// Raw power sums of the current window; the means, variances and covariance are derived from them
// by dividing by w.
struct Sums {
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    void add(const Point& p) {
        sx += p.x;
        sy += p.y;
        sxx += p.x * p.x;
        sxy += p.x * p.y;
        syy += p.y * p.y;
    }
};

// True when the point and every product it adds to Sums are finite, so that its contribution can
// be subtracted back out later.
bool finite_terms(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.x * p.x) && std::isfinite(p.x * p.y) &&
           std::isfinite(p.y * p.y);
}

// The rolling window over one space: positions 0 .. l - w - 1, moments from running sums, the reference
// directions at the newest point. f(p, cx, cy, dirs) sees every position.
//
// A point whose terms are not finite cannot be subtracted back out of the sums; while one is in the window
// the moments are not finite (no direction yields an angle), and once it has left, the sums are formed
// afresh, so it no longer affects later windows.
template <class F>
void roll_window(const std::vector<Point>& pts, size_t w, size_t ndirs, F&& f) {
    const size_t l = pts.size();
    Sums s;
    size_t bad = 0;
    for (size_t i = 0; i < w; ++i) {
        s.add(pts[i]);
        bad += !finite_terms(pts[i]);
    }
    const double wd = static_cast<double>(w);
    // The window at p is pts[p .. p+w-1], and its newest point is pts[p+w-1]. Because p + w < l,
    // pts[l-1] is never the newest point. With l = 300 and w = 200, p runs from 0 to 99.
    for (size_t p = 0; p + w < l; ++p) {
        const Point c = pts[p + w - 1];
        const double mx = s.sx / wd, my = s.sy / wd;
        // Population moments, divided by w rather than w - 1.
        const double var_x = s.sxx / wd - mx * mx, var_y = s.syy / wd - my * my, cov = s.sxy / wd - mx * my;
        std::array<Dir, 3> dirs;
        const double dist = std::sqrt((mx - c.x) * (mx - c.x) + (my - c.y) * (my - c.y));
        // Direction 0 points from the newest point toward the window mean.
        if (dist > 1e-10) dirs[0] = {true, (mx - c.x) / dist, (my - c.y) / dist};
        if (std::fabs(var_x) > 1e-15 || std::fabs(var_y) > 1e-15) {
            // a equals the larger eigenvalue of the covariance matrix minus var_x, so (cov, a) is
            // its eigenvector along the principal axis. When cov is 0 and var_x ≥ var_y, a is 0,
            // nrm falls under the limit and this direction stays unset.
            const double a = ((var_y - var_x) + std::sqrt(4.0 * cov * cov + (var_x - var_y) * (var_x - var_y))) * 0.5;
            const double nrm = std::sqrt(cov * cov + a * a);
            if (nrm > 1e-10) {
                double ex = cov / nrm, ey = a / nrm;
                // The axis is signed to point from the mean toward the newest point, the opposite
                // sense to direction 0.
                if (ex * (c.x - mx) + ey * (c.y - my) < 0) ex = -ex, ey = -ey;
                dirs[1] = {true, ex, ey};
            }
        }
        if (ndirs == 3 && std::fabs(var_x) > 1e-15) {
            // Unit vector along the slope b = cov / var_x of the least-squares line of y on x,
            // signed like direction 1.
            const double b = cov / var_x, q = std::sqrt(b * b + 1.0);
            double ex = 1.0 / q, ey = b / q;
            if (ex * (c.x - mx) + ey * (c.y - my) < 0) ex = -ex, ey = -ey;
            dirs[2] = {true, ex, ey};
        }
        f(p, c.x, c.y, dirs);
        // The sums advance only when another position follows.
        if (p + w + 1 < l) {
            const Point& in = pts[p + w];
            const Point& out = pts[p];
            const size_t bad_before = bad;
            bad += !finite_terms(in);
            bad -= !finite_terms(out);
            // When the last non-finite point has left, the sums for the next window pts[p+1 ..
            // p+w] are rebuilt from scratch rather than by subtracting inf or NaN.
            if (bad_before > 0 && bad == 0) {
                s = Sums{};
                for (size_t i = p + 1; i <= p + w; ++i) s.add(pts[i]);
            } else {
                s.sx += in.x - out.x;
                s.sy += in.y - out.y;
                s.sxx += in.x * in.x - out.x * out.x;
                s.sxy += in.x * in.y - out.x * out.y;
                s.syy += in.y * in.y - out.y * out.y;
            }
        }
    }
}

// Appends five values for one angle series: the mean, the population standard deviation, the share
// below 30, the share above 60, and the mean of the last third minus the mean of the first third.
// Fewer than 10 angles give five NaNs instead. With n = 10, third is 3, so t[0..2] is compared
// with t[7..9].
void summary(const std::vector<double>& t, std::vector<double>& out) {
    const size_t n = t.size();
    if (n < 10) {
        out.insert(out.end(), 5, kNaN);
        return;
    }
    const double nd = static_cast<double>(n);
    double sum = 0.0;
    for (double v : t) sum += v;
    const double mean = sum / nd;
    double ss = 0.0;
    size_t below = 0, above = 0;
    for (double v : t) {
        ss += (v - mean) * (v - mean);
        below += v < 30.0;
        above += v > 60.0;
    }
    const size_t third = n / 3;
    double first = 0.0, last = 0.0;
    for (size_t i = 0; i < third; ++i) first += t[i];
    for (size_t i = n - third; i < n; ++i) last += t[i];
    const double td = static_cast<double>(third);
    out.push_back(mean);
    out.push_back(std::sqrt(ss / nd));
    out.push_back(static_cast<double>(below) / nd);
    out.push_back(static_cast<double>(above) / nd);
    out.push_back(last / td - first / td);
}

// Angles of `count` percentages (1 to 3) at one window position.
Thetas slice_theta(std::span<const Point> pts, size_t start, size_t window, const double* pcts, size_t count,
                   double cx, double cy, double ex, double ey) {
    Thetas th;
    if (window <= 1) return th;
    std::array<double, kMaxWindow> buf;
    size_t n = 0;
    // Because the newest point is excluded, at most window - 1 values enter buf. That requires
    // window ≤ kMaxWindow, which every caller checks.
    const size_t end = start + window - 1;  // the newest point is left out
    for (size_t j = start; j < end; ++j) {
        const double pj = ex * (pts[j].x - cx) + ey * (pts[j].y - cy);
        // Only points lying ahead of the newest point along (ex, ey) take part.
        if (pj > 0) buf[n++] = pj;
    }
    if (n < 5) return th;
    std::sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    for (size_t k = 0; k < count; ++k) {
        const double pos = (pcts[k] / 100.0) * static_cast<double>(n);
        // idx is trunc(pct/100 · n) capped at n - 1, and a NaN or non-positive pct gives 0. With n
        // = 40 and pct 10, idx is 4, so the threshold is the fifth smallest projection.
        const size_t idx = !(pos > 0) ? 0 : std::min(n - 1, pos >= static_cast<double>(n) ? n : static_cast<size_t>(pos));
        const double thr = buf[idx];
        size_t cnt = 0;
        double sx = 0, sy = 0;
        for (size_t j = start; j < end; ++j) {
            const double pj = ex * (pts[j].x - cx) + ey * (pts[j].y - cy);
            // Every point tied at the threshold counts, so cnt is at least idx + 1.
            if (pj > 0 && pj <= thr) {
                ++cnt;
                sx += pts[j].x;
                sy += pts[j].y;
            }
        }
        // With n = 10 and pct 10, idx is 1 and cnt is 2 unless there are ties, so that angle is
        // left empty.
        if (cnt < 3) continue;
        const double cd = static_cast<double>(cnt);
        const double vx = sx / cd - cx, vy = sy / cd - cy;
        const double len = std::sqrt(vx * vx + vy * vy);
        if (len < 1e-10) continue;
        // Cosine between the direction and the unit vector from the newest point to the centroid,
        // clamped against rounding before acos.
        const double cs = std::clamp(ex * vx / len + ey * vy / len, -1.0, 1.0);
        th[k] = std::acos(cs) * kDegrees;
    }
    return th;
}

// The old formula, written out separately from slice_theta_3 so that the two can be compared.
Thetas inline_reference(std::span<const Point> pts, size_t p, size_t w, double cx, double cy, double ex, double ey) {
    // Uses fixed fractions and the index trunc(n · fraction) capped at n - 1, without
    // slice_theta's separate branch for a non-positive position.
    static constexpr double kFractions[3] = {0.1, 0.2, 0.3};
    Thetas th;
    if (w <= 1) return th;
    std::array<double, kMaxWindow> proj;
    size_t n = 0;
    for (size_t j = p; j + 1 < p + w; ++j) {
        const double pj = ex * (pts[j].x - cx) + ey * (pts[j].y - cy);
        if (pj > 0) proj[n++] = pj;
    }
    if (n < 5) return th;
    std::sort(proj.begin(), proj.begin() + static_cast<std::ptrdiff_t>(n));
    for (size_t k = 0; k < 3; ++k) {
        const auto idx = std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * kFractions[k]));
        const double thr = proj[idx];
        size_t cnt = 0;
        double sx = 0, sy = 0;
        for (size_t j = p; j + 1 < p + w; ++j) {
            const double pj = ex * (pts[j].x - cx) + ey * (pts[j].y - cy);
            if (pj > 0 && pj <= thr) {
                ++cnt;
                sx += pts[j].x;
                sy += pts[j].y;
            }
        }
        if (cnt < 3) continue;
        const double vx = sx / static_cast<double>(cnt) - cx, vy = sy / static_cast<double>(cnt) - cy;
        const double len = std::sqrt(vx * vx + vy * vy);
        if (len >= 1e-10) th[k] = std::acos(std::clamp(ex * vx / len + ey * vy / len, -1.0, 1.0)) * kDegrees;
    }
    return th;
}

// Inputs answered with an empty list before any work, shared by the two debug functions.
bool too_short(std::span<const double> price, std::span<const double> volume) {
    return volume.empty() || price.size() < 2;
}

}  // namespace

// v must be non-empty; the callers pass at least 100 values. For n = 150 the index is trunc(148.5)
// = 148, and for n = 100 it is 99, the maximum.
double percentile_99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return v[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.99))];
}

Thetas slice_theta_3(std::span<const Point> pts, size_t start, size_t window, std::span<const double> pcts,
                     double cx, double cy, double ex, double ey) {
    // Reads the first three entries of pcts; compute_divergence requires at least three when any
    // window is given.
    return slice_theta(pts, start, window, pcts.data(), 3, cx, cy, ex, ey);
}

qv::Result<std::vector<double>> compute_divergence(std::span<const double> price, std::span<const double> volume,
                                                   std::span<const uint64_t> windows, std::span<const double> pcts) {
    std::vector<double> out;
    // The checks run in this order: an empty volume, any window above kMaxWindow, or fewer than
    // two prices all give an empty list before a zero window or a short pcts can raise.
    if (volume.empty()) return out;
    for (uint64_t w : windows)
        if (w > kMaxWindow) return out;
    if (price.size() < 2) return out;
    for (uint64_t w : windows)
        if (w == 0) return qv::value_error(kWindowZero);
    if (!windows.empty() && pcts.size() < 3) return qv::value_error(kPctsShort);
    auto prep = prepare(price, volume);
    if (!prep) return std::move(prep).error();
    if (!*prep) return out;
    const Prepared& pr = **prep;
    // Output layout: for each space and then each window, percentage index outer and direction
    // inner, five summary values each. That makes 15 · nd values per window, and 195 per window
    // over all spaces, since nd sums to 13.
    for (size_t s = 0; s < 5; ++s) {
        const size_t nd = kNdirs[s];
        for (uint64_t w : windows) {
            // A window of l or more records has no rolling position, so its slots are filled with
            // NaN to keep the layout fixed.
            if (w >= pr.l) {
                out.insert(out.end(), 15 * nd, kNaN);
                continue;
            }
            // T[d][k] is the series of defined angles for direction d and percentage k, in
            // position order.
            std::vector<double> T[3][3];
            const auto& pts = pr.spaces[s];
            roll_window(pts, w, nd, [&](size_t p, double cx, double cy, const std::array<Dir, 3>& dirs) {
                for (size_t d = 0; d < nd; ++d) {
                    if (!dirs[d].ok) continue;
                    const Thetas th = slice_theta_3(pts, p, w, pcts, cx, cy, dirs[d].ex, dirs[d].ey);
                    for (size_t k = 0; k < 3; ++k)
                        if (th[k]) T[d][k].push_back(*th[k]);
                }
            });
            for (size_t k = 0; k < 3; ++k)
                for (size_t d = 0; d < nd; ++d) summary(T[d][k], out);
        }
    }
    return out;
}

qv::Result<std::vector<double>> debug_theta(std::span<const double> price, std::span<const double> volume,
                                            uint64_t space_idx, uint64_t window, double pct, uint64_t grad_idx) {
    std::vector<double> out;
    if (window > kMaxWindow || too_short(price, volume)) return out;
    if (window == 0) return qv::value_error(kWindowZero);
    auto prep = prepare(price, volume);
    if (!prep) return std::move(prep).error();
    if (!*prep) return out;
    const Prepared& pr = **prep;
    // A space_idx above 4 is clamped to 4 rather than rejected.
    const size_t s = std::min<uint64_t>(space_idx, 4);
    if (window >= pr.l) return out;
    // Direction 2 exists only on spaces that have three directions.
    if (grad_idx > 2 || (grad_idx == 2 && kNdirs[s] != 3)) return out;
    const auto& pts = pr.spaces[s];
    roll_window(pts, window, kNdirs[s], [&](size_t p, double cx, double cy, const std::array<Dir, 3>& dirs) {
        const Dir& d = dirs[grad_idx];
        if (!d.ok) return;
        // Only one percentage is passed, so only th[0] can be filled.
        const Thetas th = slice_theta(pts, p, window, &pct, 1, cx, cy, d.ex, d.ey);
        if (th[0]) out.push_back(*th[0]);
    });
    return out;
}

qv::Result<std::vector<double>> debug_compare_thetas(std::span<const double> price, std::span<const double> volume) {
    std::vector<double> out;
    if (too_short(price, volume)) return out;
    auto prep = prepare(price, volume);
    if (!prep) return std::move(prep).error();
    if (!*prep) return out;
    const Prepared& pr = **prep;
    // The same percentages as inline_reference's fractions, evaluated at the fixed windows 200 and
    // 500.
    static constexpr double kPcts[3] = {10.0, 20.0, 30.0};
    for (size_t s = 0; s < 5; ++s) {
        const size_t nd = kNdirs[s];
        const auto& pts = pr.spaces[s];
        for (size_t w : {size_t{200}, size_t{500}}) {
            if (w >= pr.l) continue;
            std::vector<double> Ts[3][3], Ti[3][3];
            roll_window(pts, w, nd, [&](size_t p, double cx, double cy, const std::array<Dir, 3>& dirs) {
                for (size_t d = 0; d < nd; ++d) {
                    if (!dirs[d].ok) continue;
                    const Thetas a = slice_theta_3(pts, p, w, kPcts, cx, cy, dirs[d].ex, dirs[d].ey);
                    const Thetas b = inline_reference(pts, p, w, cx, cy, dirs[d].ex, dirs[d].ey);
                    for (size_t k = 0; k < 3; ++k) {
                        if (a[k]) Ts[d][k].push_back(*a[k]);
                        if (b[k]) Ti[d][k].push_back(*b[k]);
                    }
                }
            });
            // For each space and window this emits nd · 3 groups of four values, with direction
            // outer, unlike compute_divergence. The four values are the lengths of both series,
            // how many paired entries differ by more than 1e-10, and the largest such difference.
            for (size_t d = 0; d < nd; ++d)
                for (size_t k = 0; k < 3; ++k) {
                    const auto& A = Ts[d][k];
                    const auto& B = Ti[d][k];
                    size_t mism = 0;
                    double worst = 0.0;
                    // Entries are paired by index, up to the length of the shorter series.
                    for (size_t i = 0; i < std::min(A.size(), B.size()); ++i) {
                        const double diff = std::fabs(A[i] - B[i]);
                        if (diff > 1e-10) {
                            ++mism;
                            worst = std::max(worst, diff);
                        }
                    }
                    out.push_back(static_cast<double>(A.size()));
                    out.push_back(static_cast<double>(B.size()));
                    out.push_back(static_cast<double>(mism));
                    out.push_back(worst);
                }
        }
    }
    return out;
}

}  // namespace qv::divergence
