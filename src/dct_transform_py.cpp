#include "binding/numpy_api.hpp"

#include "binding/binding.hpp"
#include "common/alloc.hpp"
#include "dct_transform.hpp"

namespace py = qv::py;
namespace dct = qv::dct_transform;

namespace {

constexpr const char* kMsgNot2d = "输入必须是二维矩阵 (n, m)";
constexpr int kMaxDims = 8;  // what the binding layer's array views hold

// Number of dimensions of an ndarray argument, or -1 when it is not one (conversion then
// reports the TypeError).
int ndim_of(PyObject* o)
{
    if (o == nullptr || !py::numpy_ready(false) || !PyArray_Check(o)) return -1;
    return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o));
}

// Elements in logical row-major order (last index fastest), whatever the strides.
std::vector<double> row_major(const py::Array<double>& a)
{
    const int nd = a.ndim();
    std::vector<double> out = py::check(qv::try_vector<double>("DCT 输入序列", a.size()));
    if (out.empty()) return out;
    size_t idx[kMaxDims] = {};
    const double* base = a.data();
    for (size_t q = 0; q < out.size(); ++q) {
        std::ptrdiff_t off = 0;
        for (int d = 0; d < nd; ++d) off += static_cast<std::ptrdiff_t>(idx[d]) * a.stride(d);
        out[q] = base[off];
        for (int d = nd - 1; d >= 0; --d) {
            if (++idx[d] < a.shape(d)) break;
            idx[d] = 0;
        }
    }
    return out;
}

}  // namespace

QV_FUNCTION(dct_1d,
            "计算序列的前 k 个离散余弦变换(DCT-II, 未归一化)系数。\n\n"
            "values: 任意维 float64 数组, 按行优先顺序展平为一个序列; NaN 与无穷值被跳过。返回长度 k 的数组。",
            "values", "k")
{
    int nd = ndim_of(args.obj(0));
    if (nd > kMaxDims) py::raise_value_error("输入数组维数过多(最多8维)");
    auto values = args.array<double>(0, nd < 0 ? 1 : nd);
    const auto k = args.get<uint64_t>(1);
    return py::array(py::check(dct::dct_1d(row_major(values), k)));
}

QV_FUNCTION(dct_2d,
            "对矩阵的每一列计算前 k 个离散余弦变换(DCT-II, 未归一化)系数。\n\n"
            "matrix: (n, m) float64 矩阵; 返回 (k, m) 数组, 第 c 列为第 c 列的系数。",
            "matrix", "k")
{
    const int nd = ndim_of(args.obj(0));
    if (nd >= 0 && nd != 2) {
        // Let conversion judge the dtype first; then the shape is this function's own error.
        if (nd <= kMaxDims) auto probe = args.array<double>(0, nd);
        args.get<uint64_t>(1);
        py::raise_value_error(kMsgNot2d);
    }
    auto m = args.array<double>(0, 2);
    const auto k = args.get<uint64_t>(1);
    std::vector<double> out = py::check(dct::dct_2d(m.view2(), k));
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(k), static_cast<std::ptrdiff_t>(m.shape(1))});
}
