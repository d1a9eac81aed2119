/*
 * Python entry point that runs the feature set, with tail means included, on a 2-D float64 array
 * and returns the values and names for checking.
 */
#include "binding/binding.hpp"
#include "features.hpp"

namespace py = qv::py;

QV_FUNCTION(verify_get_features_factors_varnel,
            "用于验证的函数: 输入 (n, m) 矩阵和列名, 运行内部特征函数 get_features_factors_varnel_full "
            "(含尾部均值), 返回 (特征值列表, 特征名列表)。",
            "data", "col_names")
{
    auto data = args.array<double>(0, 2);
    const auto names = args.get<std::vector<std::string>>(1);
    const auto v = data.view2();
    // The view may be strided, so the values are copied into a contiguous row-major float32
    // buffer, narrowing each double.
    std::vector<float> buf(v.rows * v.cols);
    for (std::size_t r = 0; r < v.rows; ++r)
        for (std::size_t c = 0; c < v.cols; ++c) buf[r * v.cols + c] = static_cast<float>(v(r, c));
    auto fs = qv::features::get_features_factors_varnel_full(qv::View2<float>::of(buf.data(), v.rows, v.cols), names,
                                                              true);
    return py::tuple(py::from(fs.values), py::from(fs.names));
}
