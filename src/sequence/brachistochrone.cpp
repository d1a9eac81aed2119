/*
 * Fits a cycloid arc, x = R(θ − sin θ), drop = R(1 − cos θ), through two points, then samples its
 * height at each x of the input series. Points outside the span, or where no angle is found, give
 * NaN. brachistochrone_curve runs a coordinate search from half the chord and θ = π.
 * brachistochrone_curve_v2 settles flat cases directly, runs gradient descent from four starts,
 * and adds a ten-start refinement while the miss stays above 1e-3. A shared Clock turns an expired
 * deadline into a TimeoutError whose message names the stage that ran out.
 */
#include "sequence/brachistochrone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "error.hpp"
#include "time_series/clock.hpp"

namespace qv::sequence {

namespace {

using qv::time_series::Deadline;
using qv::time_series::Stopwatch;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kThreePi = 9.42477796076938;
constexpr size_t kEvalBlock = 10;

constexpr const char* kCurveTimeout = "最速曲线计算超时";
constexpr const char* kFitTimeout = "优化R和theta参数时超时";
constexpr const char* kAngleTimeout = "求解theta时超时";
constexpr const char* kCurveV2Timeout = "修正版最速曲线计算超时";
constexpr const char* kFitV2Timeout = "约束优化超时";
constexpr const char* kAngleV2Timeout = "约束theta求解超时";

// The two points ordered by x; dx >= 0, D = |dy|.
struct Geometry {
    double xs, ys, xe, ye, dx, dy, D;
    // Ties on x keep point 1 as the start. Example: (x1, y1) = (2, 5) and (x2, y2) = (0, 1) give
    // xs = 0, ys = 1, dx = 2, dy = 4, D = 4, a rising pair drawn upward from ys.
    explicit Geometry(const CurveInput& in) {
        if (in.x1 <= in.x2) {
            xs = in.x1, ys = in.y1, xe = in.x2, ye = in.y2;
        } else {
            xs = in.x2, ys = in.y2, xe = in.x1, ye = in.y1;
        }
        dx = xe - xs;
        dy = ye - ys;
        D = std::fabs(dy);
    }
    // Returns the squared distance between the arc's end after angle th and the target (dx, D);
    // zero means the arc passes through the far point.
    double fit_error(double R, double th) const {
        const double ex = R * (th - std::sin(th)) - dx;
        const double ey = R * (1.0 - std::cos(th)) - D;
        return ex * ex + ey * ey;
    }
    // A descending pair hangs below the start; a rising one is the same curve mirrored upward.
    double height(double R, double a) const {
        const double drop = R * (1.0 - std::cos(a));
        return dy <= 0.0 ? ys - drop : ys + drop;
    }
};

// Raised as soon as a check fails; carries the failing check's message and elapsed seconds.
struct Clock {
    Deadline dl;
    std::optional<qv::error::TimeoutError> failure;
    // The stored error carries the message of the check that saw the deadline pass and the seconds
    // elapsed at that moment.
    bool ok(const char* message) {
        double seen = 0.0;
        if (!dl.expired(&seen)) return true;
        failure = qv::error::TimeoutError{message, seen};
        return false;
    }
};

Error timeout_error(Clock& clock) { return qv::error::to_error(std::move(*clock.failure)); }

// Bisection for the angle whose horizontal run is u. A NaN u moves the upper end down, towards angle 0.
// Returns NaN when `accept_tol` is given and the last midpoint misses it.
bool solve_angle(double R, double theta, double u, int steps, double tol, std::optional<double> accept_tol,
                 Clock& clock, const char* message, double& angle) {
    double lo = 0.0, hi = theta;
    for (int step = 0; step < steps; ++step) {
        if (!clock.ok(message)) return false;
        const double m = (lo + hi) / 2.0;
        const double f = R * (m - std::sin(m));
        if (std::fabs(f - u) < tol) {
            angle = m;
            return true;
        }
        if (f < u)
            lo = m;
        else
            hi = m;
    }
    const double m = (lo + hi) / 2.0;
    // With accept_tol 1e-5, a u beyond R(theta − sin theta) drives lo toward theta, the final
    // midpoint misses u, and the point becomes NaN.
    if (accept_tol && !(std::fabs(R * (m - std::sin(m)) - u) < *accept_tol))
        angle = kNaN;
    else
        angle = m;
    return true;
}

}  // namespace

Result<std::vector<double>> brachistochrone_curve(const CurveInput& in) {
    Clock clock{Deadline{Stopwatch{}, in.timeout_seconds}, std::nullopt};
    const Geometry g(in);
    const size_t n = in.x_series.size;
    std::vector<double> out(n, kNaN);
    if (!clock.ok(kCurveTimeout)) return timeout_error(clock);

    // R starts at half the chord with steps of a tenth of it, and th starts at π with step 0.1. A
    // step is taken when it lowers the error; otherwise it is halved.
    double R = 0.5 * std::sqrt(g.dx * g.dx + g.D * g.D), dR = 0.1 * R, th = kPi, dth = 0.1;
    for (int pass = 0; pass < 100; ++pass) {
        if (!clock.ok(kFitTimeout)) return timeout_error(clock);
        // Both moves are judged against this e0, so the angle step is tried at the new R but
        // compared with the error at the old R.
        const double e0 = g.fit_error(R, th);
        if (g.fit_error(R + dR, th) < e0)
            R += dR;
        else if (g.fit_error(R - dR, th) < e0)
            R -= dR;
        else
            dR /= 2.0;
        if (g.fit_error(R, th + dth) < e0)
            th += dth;
        else if (g.fit_error(R, th - dth) < e0)
            th -= dth;
        else
            dth /= 2.0;
        if (dR < 1e-6 && dth < 1e-6) break;
    }

    for (size_t i = 0; i < n; ++i) {
        // The deadline is checked once every kEvalBlock points, and again on every bisection step.
        if (i % kEvalBlock == 0 && !clock.ok(kCurveTimeout)) return timeout_error(clock);
        const double u = in.x_series[i] - g.xs;
        if (u < 0.0 || u > g.dx) continue;
        double angle = kNaN;
        // Runs 50 halvings with an early exit within 1e-6. If the last midpoint misses u by about
        // 1e-5 or more, the point stays NaN.
        if (!solve_angle(R, th, u, 50, 1e-6, 9.999999999999999e-06, clock, kAngleTimeout, angle))
            return timeout_error(clock);
        if (!std::isnan(angle)) out[i] = g.height(R, angle);
    }
    return out;
}

namespace {

struct Fit {
    double R, theta;
};

// The aggressive refinement: ten starts, gradient steps then a shrinking pattern search. False on time-out.
bool optimize_r_theta_aggressive(const Geometry& g, Clock& clock, Fit& result) {
    const double L = std::sqrt(g.dx * g.dx + g.D * g.D);
    const Fit starts[10] = {{0.5 * L, kPi},          {L, 4.71238898038469},       {0.7 * L, 3.7699111843077517},
                            {1.5 * L, 2.5132741228718345}, {0.3 * L, kTwoPi},     {2 * L, 1.8849555921538759},
                            {0.5 * L, 5.654866776461628},  {1.2 * L, kPi},        {0.1 * L, kThreePi},
                            {3 * L, 1.2566370614359172}};
    // Q adds 1e10 when R or th is at or below zero. The clamps keep th in [1e-8, 3π] and R at 1e-8
    // or more.
    auto Q = [&](double R, double th) { return g.fit_error(R, th) + (std::min(R, th) <= 0.0 ? 1e10 : 0.0); };
    auto clamp_th = [](double th) { return std::min(std::max(th, 1e-8), kThreePi); };
    auto clamp_r = [](double r) { return std::max(r, 1e-8); };
    double best_q = std::numeric_limits<double>::infinity();
    bool have = false;
    for (const Fit& st : starts) {
        double R = st.R, th = st.theta;
        int k = 0;
        while (k < 500) {
            if (!clock.ok(kFitV2Timeout)) return false;
            const double e0 = Q(R, th);
            // The first 100 iterations are forward-difference gradient steps with h = 1e-10 and a
            // rate falling from 0.001, each kept only if it lowers Q.
            if (k < 100) {
                const double gR = (Q(R + 1e-10, th) - e0) / 1e-10;
                const double gT = (Q(R, th + 1e-10) - e0) / 1e-10;
                const double rate = 0.001 / (1.0 + 0.0001 * k);
                const double th2 = clamp_th(th - rate * gT), R2 = clamp_r(R - rate * gR);
                if (Q(R2, th2) < e0) R = R2, th = th2;
                ++k;
                if (e0 < 1e-12) break;
                continue;
            }
            // Pattern search follows: s shrinks from 0.08 at k = 100 to 0.0002 at k = 499, and the
            // first of the eight scaled moves that lowers Q is taken.
            const double s = 0.1 * (1.0 - static_cast<double>(k) / 500.0);
            const double tc = clamp_th(th), rc = clamp_r(R);
            const Fit cands[8] = {{clamp_r(R * (1 + s)), tc},
                                  {clamp_r(R * (1 - s)), tc},
                                  {rc, clamp_th(th * (1 + s))},
                                  {rc, clamp_th(th * (1 - s))},
                                  {clamp_r(R * (1 + s)), clamp_th(th * (1 + s))},
                                  {clamp_r(R * (1 - s)), clamp_th(th * (1 - s))},
                                  {clamp_r(R * (1 + s / 2)), clamp_th(th * (1 - s / 2))},
                                  {clamp_r(R * (1 - s / 2)), clamp_th(th * (1 + s / 2))}};
            bool moved = false;
            for (const Fit& c : cands)
                if (Q(c.R, c.theta) < e0) {
                    R = c.R, th = c.theta;
                    moved = true;
                    break;
                }
            ++k;
            if (moved && e0 < 1e-12) break;
        }
        const double q = Q(R, th);
        if (!have || q < best_q) {
            best_q = q;
            result = {R, th};
            have = true;
        }
    }
    return true;
}

}  // namespace

Result<std::vector<double>> brachistochrone_curve_v2(const CurveInput& in) {
    const Geometry g(in);
    const size_t n = in.x_series.size;
    std::vector<double> out(n, kNaN);
    // Differences under 1e-12 count as flat. These cases return before the clock starts, so they
    // never time out.
    const bool flat_x = std::fabs(g.dx) < 1e-12, flat_y = std::fabs(g.dy) < 1e-12;
    if (flat_x && flat_y) {
        // When both points coincide, every output is ys, whatever its x.
        std::fill(out.begin(), out.end(), g.ys);
        return out;
    }
    if (flat_x) {
        for (size_t i = 0; i < n; ++i)
            if (std::fabs(in.x_series[i] - g.xs) < 1e-12) out[i] = g.ys + g.dy / 2.0;
        return out;
    }
    if (flat_y) {
        for (size_t i = 0; i < n; ++i)
            if (g.xs <= in.x_series[i] && in.x_series[i] <= g.xe) out[i] = g.ys;
        return out;
    }

    Clock clock{Deadline{Stopwatch{}, in.timeout_seconds}, std::nullopt};
    if (!clock.ok(kCurveV2Timeout)) return timeout_error(clock);
    const double L = std::sqrt(g.dx * g.dx + g.D * g.D);
    const Fit starts[4] = {
        {0.5 * L, kPi}, {L, 4.71238898038469}, {0.7 * L, 3.7699111843077517}, {1.5 * L, 2.5132741228718345}};
    auto P = [&](double R, double th) { return g.fit_error(R, th) + ((R <= 0.0 || th <= 0.0) ? 1e6 : 0.0); };
    Fit best{0.0, 0.0};
    double best_p = std::numeric_limits<double>::infinity();
    bool have = false;
    for (const Fit& st : starts) {
        double R = st.R, th = st.theta;
        // Each start gets up to 200 forward-difference steps with h = 1e-8 and rate 0.01/(1 +
        // 0.001k); th is clamped to [1e-6, 2π] and R to 1e-6 or more.
        for (int k = 0; k < 200; ++k) {
            if (!clock.ok(kFitV2Timeout)) return timeout_error(clock);
            const double e0 = P(R, th);
            const double gR = (P(R + 1e-8, th) - e0) / 1e-8;
            const double gT = (P(R, th + 1e-8) - e0) / 1e-8;
            const double rate = 0.01 / (1.0 + 0.001 * k);
            const double th2 = std::min(std::max(th - rate * gT, 1e-6), kTwoPi);
            const double R2 = std::max(R - rate * gR, 1e-6);
            if (P(R2, th2) < e0) R = R2, th = th2;
            if (e0 < 1e-10) break;
        }
        const double p = P(R, th);
        if (!have || p < best_p) {
            best_p = p;
            best = {R, th};
            have = true;
        }
    }
    // Refinement runs only when the best endpoint miss exceeds 0.001, and it replaces the fit only
    // if it is no worse.
    if (std::sqrt(g.fit_error(best.R, best.theta)) > 0.001) {
        Fit refined{0.0, 0.0};
        Clock inner{clock.dl, std::nullopt};  // its time-out is dropped: the search result stands
        if (optimize_r_theta_aggressive(g, inner, refined) &&
            std::sqrt(g.fit_error(refined.R, refined.theta)) <= std::sqrt(g.fit_error(best.R, best.theta)))
            best = refined;
    }

    // X is the horizontal run of the whole fitted arc. Any u at or past X takes angle theta, the
    // arc's end, without bisection.
    const double X = best.R * (best.theta - std::sin(best.theta));
    for (size_t i = 0; i < n; ++i) {
        if (i % kEvalBlock == 0 && !clock.ok(kCurveV2Timeout)) return timeout_error(clock);
        const double x = in.x_series[i];
        // Exact endpoints return the input heights, not the fitted ones.
        if (std::fabs(x - g.xs) < 1e-12) {
            out[i] = g.ys;
            continue;
        }
        if (std::fabs(x - g.xe) < 1e-12) {
            out[i] = g.ye;
            continue;
        }
        const double u = x - g.xs;
        if (u < 0.0 || u > g.dx) continue;
        double angle = best.theta;
        // No acceptance tolerance is passed, so after 100 halvings the last midpoint always
        // stands.
        if (!(u >= X) && !solve_angle(best.R, best.theta, u, 100, 1e-12, std::nullopt, clock, kAngleV2Timeout, angle))
            return timeout_error(clock);
        out[i] = g.height(best.R, angle);
    }
    return out;
}

}  // namespace qv::sequence
