// Numbers inside message texts: fixed-point with exactly k decimals, or exponent form with a k-decimal
// mantissa, "e" and the exponent without plus sign or leading zeros (1.00e2, 1.00e-5, 0.00e0);
// NaN prints "NaN" and infinities "inf" / "-inf".
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

inline std::string fixed_text(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline std::string exp_text(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", decimals, v);  // e.g. 1.00e+02
    const char* e = std::strchr(buf, 'e');
    return std::string(buf, static_cast<size_t>(e - buf)) + "e" + std::to_string(std::atoi(e + 1));
}

}  // namespace qv
