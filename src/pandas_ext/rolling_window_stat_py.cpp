#include "binding/binding.hpp"
#include "pandas_ext/rolling_window_stat.hpp"

#include <optional>
#include <span>

namespace py = qv::py;
namespace pe = qv::pandas_ext;

namespace {

// One list of a million floats: filled in place rather than through an intermediate vector of
// owned references.
py::Object float_list(const std::vector<double>& values) {
    auto list = py::Object::steal(PyList_New(Py_ssize_t(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (f == nullptr) py::throw_error_set();
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), f);
    }
    return list;
}

// A C-contiguous 1-D float64 array is read in place; any other sequence is converted value by value.
struct Floats {
    std::optional<py::Array<double>> array;
    std::vector<double> owned;
    std::span<const double> span() const {
        return array ? std::span<const double>(array->data(), array->shape(0)) : std::span<const double>(owned);
    }
};

Floats floats(const py::Args& args, size_t i) {
    Floats f;
    try {
        f.array.emplace(args.array<double>(i, 1, py::Contig::Required));
        return f;
    } catch (const py::PyErrorSet&) {
        PyErr_Clear();
    }
    f.owned = args.get<std::vector<double>>(i);
    return f;
}

}  // namespace

QV_FUNCTION(rolling_window_stat,
            "对不规则时间序列的每个点，计算其后 window 秒内 (t[j] - t[i] <= window) 数值的统计量。stat_type："
            "mean、sum、max、min、last、std、median、count、rank、skew、trend_time、trend_oneton。"
            "times 须非递减；返回与 times 等长的列表，无定义处为 NaN。",
            "times", "values", "window", "stat_type", "include_current")
{
    const Floats times = floats(args, 0);
    const Floats values = floats(args, 1);
    const double window = args.get<double>(2);
    const std::string stat = args.get<std::string>(3);
    const bool include_current = args.get<bool>(4);
    return float_list(py::check(pe::rolling_window_stat(times.span(), values.span(), window, stat, include_current)));
}

QV_FUNCTION(rolling_window_stat_backward,
            "对不规则时间序列的每个点，计算其前 window 秒内 (t[i] - window <= t[j]) 数值的统计量；"
            "stat_type 另可取 first。times 须非递减；返回与 times 等长的列表，无定义处为 NaN。",
            "times", "values", "window", "stat_type", "include_current")
{
    const Floats times = floats(args, 0);
    const Floats values = floats(args, 1);
    const double window = args.get<double>(2);
    const std::string stat = args.get<std::string>(3);
    const bool include_current = args.get<bool>(4);
    return float_list(
        py::check(pe::rolling_window_stat_backward(times.span(), values.span(), window, stat, include_current)));
}
