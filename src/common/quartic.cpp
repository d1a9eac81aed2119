#include "common/quartic.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Real roots of x² + b·x + c, the cancellation-free pair; a discriminant that is negative only by rounding
// counts as a double root.
void quadratic(double b, double c, std::vector<double>& out) {
    double disc = b * b - 4.0 * c;
    if (disc < 0.0) {
        if (disc < -1e-12 * (b * b + 4.0 * std::fabs(c))) return;
        disc = 0.0;
    }
    const double sq = std::sqrt(disc);
    const double q = -0.5 * (b + std::copysign(sq, b));
    if (q == 0.0) {  // b = c = 0
        out.push_back(0.0);
        out.push_back(0.0);
        return;
    }
    out.push_back(q);       // root q / 1
    out.push_back(c / q);
}

// Largest real root of m³ + A·m² + B·m + C.
double largest_cubic_root(double A, double B, double C) {
    const double P = B - A * A / 3.0;
    const double Q = 2.0 * A * A * A / 27.0 - A * B / 3.0 + C;
    const double D = (Q / 2.0) * (Q / 2.0) + (P / 3.0) * (P / 3.0) * (P / 3.0);
    double t;
    if (D > 0.0) {
        const double sd = std::sqrt(D);
        t = std::cbrt(-Q / 2.0 + sd) + std::cbrt(-Q / 2.0 - sd);
    } else if (P == 0.0) {
        t = std::cbrt(-Q);
    } else {
        const double r = std::sqrt(-P / 3.0);
        const double arg = std::clamp(-Q / (2.0 * r * r * r), -1.0, 1.0);
        t = 2.0 * r * std::cos(std::acos(arg) / 3.0);
    }
    double m = t - A / 3.0;
    for (int it = 0; it < 3; ++it) {  // polish: the closed form loses digits near multiple roots
        const double f = ((m + A) * m + B) * m + C;
        const double df = (3.0 * m + 2.0 * A) * m + B;
        if (df == 0.0 || !std::isfinite(df)) break;
        const double next = m - f / df;
        if (!std::isfinite(next)) break;
        const double fn = ((next + A) * next + B) * next + C;
        if (std::fabs(fn) >= std::fabs(f)) break;
        m = next;
    }
    return m;
}

}  // namespace

std::vector<double> real_quartic_roots(double a4, double a3, double a2, double a1, double a0) {
    std::vector<double> roots;
    if (a4 == 0.0 || !std::isfinite(a4) || !std::isfinite(a3) || !std::isfinite(a2) || !std::isfinite(a1) ||
        !std::isfinite(a0))
        return roots;
    const double b = a3 / a4, c = a2 / a4, d = a1 / a4, e = a0 / a4;
    std::vector<double> y;
    double shift = 0.0;
    if (a3 == 0.0 && a1 == 0.0) {
        std::vector<double> z;  // x⁴ + c·x² + e: a quadratic in x²
        quadratic(c, e, z);
        for (double v : z)
            if (v >= 0.0) {
                roots.push_back(std::sqrt(v));
                roots.push_back(-std::sqrt(v));
            }
        return roots;
    }
    // Depressed quartic y⁴ + p·y² + q·y + r with x = y − b/4.
    shift = -b / 4.0;
    const double b2 = b * b;
    const double p = c - 3.0 * b2 / 8.0;
    const double q = d - b * c / 2.0 + b2 * b / 8.0;
    const double r = e - b * d / 4.0 + b2 * c / 16.0 - 3.0 * b2 * b2 / 256.0;
    if (q == 0.0) {
        std::vector<double> z;
        quadratic(p, r, z);
        for (double v : z)
            if (v >= 0.0) {
                y.push_back(std::sqrt(v));
                y.push_back(-std::sqrt(v));
            }
    } else {
        // Resolvent cubic m³ + p·m² + (p²/4 − r)·m − q²/8 = 0; q ≠ 0 gives a positive root.
        const double m = largest_cubic_root(p, p * p / 4.0 - r, -q * q / 8.0);
        if (m > 0.0) {
            const double s = std::sqrt(2.0 * m);
            quadratic(-s, p / 2.0 + m + q / (2.0 * s), y);
            quadratic(s, p / 2.0 + m - q / (2.0 * s), y);
        }
    }
    auto f = [&](double x) { return (((a4 * x + a3) * x + a2) * x + a1) * x + a0; };
    auto df = [&](double x) { return ((4.0 * a4 * x + 3.0 * a3) * x + 2.0 * a2) * x + a1; };
    for (double v : y) {
        double x = v + shift;
        for (int it = 0; it < 3; ++it) {  // Newton steps on the original coefficients, kept only if better
            const double fx = f(x), d1 = df(x);
            if (fx == 0.0 || d1 == 0.0 || !std::isfinite(d1)) break;
            const double next = x - fx / d1;
            if (!std::isfinite(next) || std::fabs(f(next)) >= std::fabs(fx)) break;
            x = next;
        }
        roots.push_back(x);
    }
    return roots;
}

}  // namespace qv
