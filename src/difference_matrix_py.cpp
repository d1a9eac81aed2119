/*
 * Exposes both matrix builders to Python. Each one reads a float64 array argument, takes its data
 * as one span, runs the builder and returns the flat result shaped (n, n).
 */
#include "binding/binding.hpp"
#include "difference_matrix.hpp"

namespace py = qv::py;

namespace {

// The data is read as one flat block.
std::span<const double> contiguous(const py::Array<double>& a) {
    // A single element needs no stride check.
    if (a.shape(0) > 1 && a.stride(0) != 1) py::raise_type_error("The given array is not contiguous");
    return {a.data(), a.shape(0)};
}

// Shared by both bindings; fill is one of the two builders.
template <class F>
py::Object differences(py::Args& args, F fill) {
    auto data = args.array<double>(0, 1);
    auto x = contiguous(data);
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    return py::array(py::check(fill(x)), {n, n});
}

}  // namespace

QV_FUNCTION(difference_matrix, "差值矩阵：D[i][j] = data[i] - data[j]，返回 (n, n) 数组。data 须为连续的一维float64数组。",
            "data")
{
    return differences(args, qv::difference::difference_matrix);
}

QV_FUNCTION(difference_matrix_memory_efficient,
            "差值矩阵（分块填充版，256×256 块）：结果与 difference_matrix 相同。", "data")
{
    return differences(args, qv::difference::difference_matrix_memory_efficient);
}
