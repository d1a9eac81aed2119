/*
 * Python entry for skew_numba. It copies a 3-D float64 array's pointer, shapes and strides into a
 * View3 and returns the flat n*n result shaped (n, n).
 */
#include "binding/binding.hpp"
#include "skewness.hpp"

namespace py = qv::py;

QV_FUNCTION(skew_numba,
            "计算3D数组各(i,j)位置的偏态值。\n\n"
            "arr: (n, p, m) float64 数组, 第 (i, j) 条为 arr[i, j, :]; 返回 (n, n) 的总体(有偏)偏度矩阵, "
            "标准差不超过 1e-10 时为 0。",
            "arr")
{
    auto a = args.array<double>(0, 3);
    qv::skewness::View3 v;
    v.data = a.data();
    for (int d = 0; d < 3; ++d) {
        v.shape[d] = a.shape(d);
        v.stride[d] = a.stride(d);
    }
    const auto n = static_cast<std::ptrdiff_t>(v.shape[0]);
    return py::array(py::check(qv::skewness::skew_numba(v)), {n, n});
}
