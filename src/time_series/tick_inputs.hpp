// Inputs shared by the tick scans: nanosecond times turned into seconds, and companion arrays that must cover
// every index of `times`.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series {

// A companion array shorter than `times` would be read past its end.
inline Status require_covers_times(const char* name, size_t have, size_t n) {
    if (have >= n) return ok();
    return value_error(std::string(name) + "长度(" + std::to_string(have) + ")小于times长度(" + std::to_string(n) +
                       ")");
}

inline std::vector<double> to_seconds(View1<double> times) {
    std::vector<double> s(times.size);
    for (size_t i = 0; i < times.size; ++i) s[i] = times[i] / 1e9;
    return s;
}

// Ascending and finite: differences to later ticks then only grow, which lets window ends be searched.
inline bool ascending_finite(const std::vector<double>& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (!std::isfinite(s[i]) || (i > 0 && s[i] < s[i - 1])) return false;
    return true;
}

inline bool usable(double price) { return std::isfinite(price); }

}  // namespace qv::time_series
