// Cycloid (curve of fastest descent) through two points, evaluated at given x positions.
#pragma once

#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::sequence {

struct CurveInput {
    double x1, y1, x2, y2;
    View1<double> x_series;
    std::optional<double> timeout_seconds;
};

// Heights at each x (NaN outside [xs, xe] or where no angle is found); time-outs are the general
// RuntimeError "计算超时: ...".
Result<std::vector<double>> brachistochrone_curve(const CurveInput& in);

// Degenerate pairs handled, a multi-start fit, and the end point's height exact at the end point.
Result<std::vector<double>> brachistochrone_curve_v2(const CurveInput& in);

}  // namespace qv::sequence
