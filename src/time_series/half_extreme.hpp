// Time to half of the move after each tick: the largest rise/fall within a window (extreme functions) or the
// move to the first tick at or after the window's end (energy function). Times in nanoseconds, windows in seconds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series {

struct HalfMoveInput {
    View1<double> times, prices;
    double time_window = 5.0;
    std::string direction = "ignore";
    std::optional<double> timeout_seconds;
};

// Entries: seconds to the half-way tick, `time_window` when none is reached, NaN for an unusable start price
// (and for "pos"/"neg" without such a move); a list of NaN when the limit expires.
Result<std::vector<double>> find_half_extreme_time(const HalfMoveInput& in);
Result<std::vector<double>> find_half_energy_time(const HalfMoveInput& in);

namespace fast_extreme {
// Window end precomputed, half crossing found by binary search (assumes a monotone move).
Result<std::vector<double>> fast_find_half_extreme_time(const HalfMoveInput& in);
}

namespace super_extreme {
// As the fast one, on the shared pool in batches of 512 ticks, with a linear scan when the search finds nothing.
Result<std::vector<double>> super_find_half_extreme_time(const HalfMoveInput& in);
}

}  // namespace qv::time_series
