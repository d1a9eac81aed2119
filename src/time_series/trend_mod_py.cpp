/*
 * Python bindings for trend measures. `trend` turns its input into a vector of doubles and passes
 * it to `calculate_trend_1d`. A Python list goes through `list_values`, which converts each
 * element itself. Any other object goes through `array_values`, which lets NumPy convert it to
 * float64 and then reads it either as one flat buffer or item by item. `trend_fast` and `trend_2d`
 * take float64 arrays of fixed rank directly, and native errors become Python exceptions through
 * `py::check`.
 */
#include "binding/binding.hpp"
#include "time_series/trend_mod.hpp"

namespace py = qv::py;
namespace trm = qv::time_series::trend_mod;

namespace {

constexpr const char* kNotNumeric = "List elements must be numeric (float or int)";

// `PyFloat_AsDouble` returns -1.0 both for a real -1.0 and on failure, so only `PyErr_Occurred`
// tells them apart. On failure the error is cleared and the element is tried as a long long. If
// that also fails, the pending error is cleared and replaced by a TypeError with `kNotNumeric`.
std::vector<double> list_values(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<double> v;
    v.reserve(static_cast<size_t>(n));
    // The bound is re-read on every pass, so the loop never indexes past the list's current length
    // even if a conversion changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::Object item = py::Object::borrow(PyList_GET_ITEM(list, i));
        double d = PyFloat_AsDouble(item.get());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            const long long q = PyLong_AsLongLong(item.get());
            if (q == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                py::raise_type_error(kNotNumeric);
            }
            d = static_cast<double>(q);
        }
        v.push_back(d);
    }
    return v;
}

// numpy.asarray(arr).astype("float64"), read element by element; NumPy's own errors pass through.
std::vector<double> array_values(PyObject* arr) {
    py::Object np = py::Object::steal(PyImport_ImportModule("numpy"));
    py::Object a = py::Object::steal(PyObject_CallMethod(np.get(), "asarray", "(O)", arr));
    py::Object f = py::Object::steal(PyObject_CallMethod(a.get(), "astype", "(s)", "float64"));
    std::vector<double> v;
    Py_buffer buf;
    // Fast path: a 1-D C-contiguous buffer with format "d" is copied in one step. The element
    // count is `len / sizeof(double)`, e.g. 80 bytes give 10 values. Any other shape falls through
    // to iteration, and a failed buffer request is cleared first.
    if (PyObject_GetBuffer(f.get(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
        const bool flat = buf.ndim == 1 && buf.format != nullptr && std::string(buf.format) == "d";
        if (flat) {
            const auto* p = static_cast<const double*>(buf.buf);
            v.assign(p, p + buf.len / static_cast<Py_ssize_t>(sizeof(double)));
        }
        PyBuffer_Release(&buf);
        // The copy is returned only after the buffer is released. A non-flat buffer is released
        // too and then read by iteration.
        if (flat) return v;
    } else {
        PyErr_Clear();
    }
    // On this path each item must convert to float. For example, a 2-D array yields rows, and the
    // first row's conversion error is rethrown.
    py::Object it = py::Object::steal(PyObject_GetIter(f.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        py::Object item = py::Object::steal(raw);
        const double d = PyFloat_AsDouble(item.get());
        if (d == -1.0 && PyErr_Occurred()) py::throw_error_set();
        v.push_back(d);
    }
    // `PyIter_Next` returns null both at the end and on error, so the end of the loop alone does
    // not mean success.
    if (PyErr_Occurred()) py::throw_error_set();
    return v;
}

}  // namespace

QV_FUNCTION(trend,
            "计算序列的趋势: 数值与位置 1, 2, ..., n 的皮尔逊相关系数。\n\n"
            "接近 1 表示稳定上升, 接近 -1 表示稳定下降, 0 表示没有线性趋势。NaN 与 ±inf 被跳过, 但仍占据其位置编号。\n\n"
            "参数:\n"
            "  arr: float 或 int 的列表, 或 float64/int64 数组等 numpy 可转换的对象\n\n"
            "返回: float; 空输入、有限值少于 2 个或方差为 0 时为 0.0。\n\n"
            "示例:\n"
            "  >>> trend([1.0, 2.0, 3.0, 4.0])\n"
            "  1.0\n"
            "  >>> trend([4, 3, 2, 1])\n"
            "  -1.0",
            "arr")
{
    PyObject* arr = args.obj(0);
    // The choice is by exact list check; tuples and other sequences take the NumPy path.
    const auto values = PyList_Check(arr) ? list_values(arr) : array_values(arr);
    return py::from(trm::calculate_trend_1d(values));
}

QV_FUNCTION(trend_fast,
            "trend 的快速版本, 用于一维 float64 数组: 一次遍历累加 Σx、Σx² 与 Σi·x。\n\n"
            "不跳过非有限值(含 NaN 时结果为 NaN); 长度为 0 或 1、或方差恰为 0 时为 0.0。\n\n"
            "示例:\n"
            "  >>> trend_fast(np.arange(1_000_000, dtype=np.float64))\n"
            "  1.0",
            "arr")
{
    auto a = args.array<double>(0, 1);
    return py::from(trm::trend_fast(a.view1()));
}

QV_FUNCTION(trend_2d,
            "对二维 float64 数组的每一列(axis=0)或每一行(axis=1)计算 trend。\n\n"
            "参数:\n"
            "  arr: 二维 float64 数组\n"
            "  axis: 0 对每一列, 1 对每一行; 其他值抛出 ValueError\n\n"
            "返回: float 列表(axis=0 每列一个, axis=1 每行一个)。\n\n"
            "示例:\n"
            "  >>> trend_2d(np.array([[1., 2, 3, 4], [4, 3, 2, 1], [1, 3, 2, 4]]), 1)\n"
            "  [1.0, -1.0, 0.8]",
            "arr", "axis")
{
    auto a = args.array<double>(0, 2);
    const auto axis = args.get<int32_t>(1);
    // `py::check` turns an error result, such as an axis other than 0 or 1, into a Python
    // exception.
    return py::from(py::check(trm::trend_2d(a.view2(), axis)));
}
