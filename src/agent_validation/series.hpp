// What every family of the agent validation vector shares: bounds-checked views of the caller's series (a read
// past the end of a series is a ValueError naming it, never an out-of-range read), the searches and the means.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include "common/finite_sum.hpp"
#include "common/saturating.hpp"

namespace qv::agent_validation {

// Thrown by a checked read past the end of a series; the entry turns it into a ValueError.
struct ContractError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_out_of_range(const char* name, uint64_t index, size_t size);

template <class T>
struct Series {
    const T* data = nullptr;
    size_t n = 0;
    const char* name = "";

    Series() = default;
    Series(std::span<const T> s, const char* nm) : data(s.data()), n(s.size()), name(nm) {}
    Series(const std::vector<T>& v, const char* nm) : data(v.data()), n(v.size()), name(nm) {}
    size_t size() const { return n; }
    const T& operator[](size_t i) const {
        if (i >= n) throw_out_of_range(name, i, n);
        return data[i];
    }
};

// A row number that comes from the caller; a negative one is out of range of every series.
inline size_t row_of(int64_t r) {
    return r < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(r);
}

// One checked series per agent.
template <class T>
struct AgentSeries {
    std::vector<Series<T>> items;
    const char* name = "";
    size_t size() const { return items.size(); }
    const Series<T>& operator[](size_t a) const {
        if (a >= items.size()) throw_out_of_range(name, a, items.size());
        return items[a];
    }
};

// Seconds to nanoseconds: truncated toward zero and clamped; NaN gives 0.
inline int64_t seconds_to_ns(double sec) {
    const double x = sec * 1e9;
    if (std::isnan(x)) return 0;
    if (x >= 9.223372036854775807e18) return INT64_MAX;
    if (x <= -9.223372036854775808e18) return INT64_MIN;
    return static_cast<int64_t>(x);
}

// Sum of the finite elements over their count; 0.0 when none is finite.
inline double finite_mean(std::span<const double> v) { return finite_mean_or(v, 0.0); }

// The last position equal to x when one is equal, else the insertion point.
size_t search_position(const Series<int64_t>& s, int64_t x);
// Number of elements at most x.
size_t end_position(const Series<int64_t>& s, int64_t x);
// Clamped to [-100, 100]; a non-finite value becomes 0.0.
inline double clamp100(double v) { return std::isfinite(v) ? std::fmin(std::fmax(v, -100.0), 100.0) : 0.0; }

namespace factors_extra {
// Population standard deviation of the finite elements; 0.0 with fewer than two of them.
double safe_std(std::span<const double> v);
}  // namespace factors_extra

}  // namespace qv::agent_validation
