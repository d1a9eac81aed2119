/*
 * Python binding for the IC-correlation filter: it rejects a NaN threshold and a non-C-contiguous
 * array, then returns the kept row indices.
 */
#include <cmath>

#include "binding/binding.hpp"
#include "tail_v2_ic_corr_filter.hpp"

namespace py = qv::py;

QV_FUNCTION(tail_v2_select_by_ic_corr_abs_f32, "", "ic_by_factor", "threshold")
{
    auto ic = args.array<float>(0, 2);
    const float threshold = static_cast<float>(args.get<double>(1));
    if (std::isnan(threshold)) py::check(qv::Status(qv::value_error("threshold 不能是 NaN")));
    const auto v = ic.view2();
    // Empty arrays skip this check, and a single row or column may have any stride along that
    // axis.
    if (v.rows > 0 && v.cols > 0 && ((v.cols != 1 && v.col_stride != 1) ||
                       (v.rows != 1 && v.row_stride != static_cast<std::ptrdiff_t>(v.cols))))
        py::check(qv::Status(qv::value_error("ic_by_factor 必须是 C contiguous；请在 Python 侧先做 np.ascontiguousarray")));
    return py::from(qv::tail_v2::select_by_ic_corr_abs(v, threshold));
}
