// Real roots of a quartic a4·x⁴ + a3·x³ + a2·x² + a1·x + a0 (leading coefficient first, not normalised),
// in closed form: Ferrari's method through the normalised resolvent cubic, a biquadratic when a3 = a1 = 0.
// Own code: no library of the stack has a closed-form polynomial solver.
#pragma once

#include <vector>

namespace qv {

// Zero to four real roots (a double root may appear twice); none when a4 = 0 or a coefficient is not finite.
std::vector<double> real_quartic_roots(double a4, double a3, double a2, double a1, double a0);

}  // namespace qv
