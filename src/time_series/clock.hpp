// Time limits of the tick-series functions: measured on the monotonic clock from the start of the call,
// exceeded only when the elapsed seconds are strictly greater (so a NaN limit never expires).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv::time_series {

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}

    // Whole seconds plus nanoseconds / 1e9 since construction.
    double elapsed() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                            .count();
        return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// An optional limit read against one stopwatch.
struct Deadline {
    Stopwatch clock;
    std::optional<double> limit;

    bool active() const { return limit.has_value(); }
    // True when a limit is given and the elapsed time is strictly greater; `seen` gets the elapsed time.
    bool expired(double* seen = nullptr) const {
        if (!limit) return false;
        const double e = clock.elapsed();
        if (seen != nullptr) *seen = e;
        return e > *limit;
    }
};

// This module's own time-out: raised as ValueError "<message>(<seconds>s)".
struct TimeoutError {
    std::string message;
    double elapsed_seconds = 0.0;
};

Error to_error(const TimeoutError& err);

}  // namespace qv::time_series
