/*
 * Exposes the observable order metrics to Python. A params dict is first checked for unknown keys,
 * then each known key is read into ObservableOrderParams, keeping the default on any failure. The
 * day is computed, and reader errors become Python exceptions. Each of the four result groups
 * becomes a dict holding only the kept columns, plus the row counts and column count Python needs
 * to reshape.
 */
#include <array>
#include <cmath>
#include <string>

#include "binding/binding.hpp"
#include "observable_order_metrics.hpp"

namespace py = qv::py;
namespace oom = qv::observable_order_metrics;

namespace {

// The names a params dict may hold. refuse_unknown_keys checks against this list, and read_params
// reads the same six names.
constexpr std::array<const char*, 6> kParamKeys = {"q", "drop_min", "forward_sec", "pre_minutes",
                                                   "rolling_n", "autocorr_lag"};

// Looks `key` up in params and converts it; any failure leaves the default in place.
template <class T>
void read_param(PyObject* params, const char* key, T& field) {
    py::Object k = py::Object::steal(PyUnicode_FromString(key));
    PyObject* item = PyObject_GetItem(params, k.get());
    // A missing key fails the lookup; clearing the error keeps the default.
    if (item == nullptr) {
        PyErr_Clear();
        return;
    }
    py::Object held = py::Object::steal(item);
    try {
        if constexpr (std::is_same_v<T, float>) {
            // Anything the double converter accepts is taken, so an int 1 gives q = 1.0f.
            field = static_cast<float>(py::Converter<double>::convert(item));
        } else {
            // Only a true int: a float such as 10.0 keeps the default.
            if (!PyLong_Check(item)) return;
            field = py::Converter<uint64_t>::convert(item);
        }
    } catch (const py::PyErrorSet&) {
        // A failed conversion is cleared, leaving the field at its default rather than raising.
        PyErr_Clear();
    }
}

// A dict naming a parameter this function does not know is refused: a misspelled key would
// otherwise run silently with the default.
void refuse_unknown_keys(PyObject* params) {
    // A mapping that is not a dict skips this check and is only read key by key.
    if (!PyDict_Check(params)) return;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params, &pos, &key, &value)) {
        bool known = false;
        if (PyUnicode_Check(key)) {
            // A key that is not a string never matches, so it is refused as unknown.
            for (const char* name : kParamKeys) known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
        }
        if (!known) {
            py::Object text = py::Object::steal(PyObject_Repr(key));
            const char* utf8 = PyUnicode_AsUTF8(text.get());
            // When the repr cannot be turned into UTF-8, the pending Python error is raised
            // instead.
            if (utf8 == nullptr) py::throw_error_set();
            py::raise_value_error(std::string("未知参数: ") + utf8 +
                                  " (可用: q, drop_min, forward_sec, pre_minutes, rolling_n, autocorr_lag)");
        }
    }
}

oom::ObservableOrderParams read_params(PyObject* params) {
    oom::ObservableOrderParams p;
    if (params == nullptr || params == Py_None) return p;
    // Refusal comes before any read, so one bad key raises even when every known value is valid.
    refuse_unknown_keys(params);
    read_param(params, "q", p.q);
    read_param(params, "drop_min", p.drop_min);
    read_param(params, "forward_sec", p.forward_sec);
    read_param(params, "pre_minutes", p.pre_minutes);
    read_param(params, "rolling_n", p.rolling_n);
    read_param(params, "autocorr_lag", p.autocorr_lag);
    return p;
}

// The reader's error whole: its kind, then its cause.
std::string render_reader_error(const qv::Error& e) {
    const char* kind = "Io";
    if (e.kind == qv::ErrorKind::FileNotFound) kind = "NotFound";
    else if (e.kind == qv::ErrorKind::IO && e.os_errno == 0) kind = "InvalidData";
    return std::string(kind) + ": " + e.message;
}

}  // namespace

QV_FUNCTION(py_compute_observable_order_metrics,
            "Python 可调用：py_compute_observable_order_metrics(code, date, params_dict=None)\n"
            "\n"
            "返回 dict:\n"
            "  {\n"
            "    \"bid_A\": {\"seg_flat\": list[float], \"seg_rows\": int, \"pre5_flat\": list[float], "
            "\"pre5_rows\": int, \"ncols\": int},\n"
            "    ...\n"
            "  }\n"
            "seg_flat 为 row-major 展平的 (seg_rows × NCOLS)，Python 端 reshape 即可。",
            "code", "date", py::opt("params"))
{
    const auto code = args.get<std::string>(0);
    const auto date = args.get<int64_t>(1);
    const auto params = read_params(args.has(2) ? args.obj(2) : nullptr);

    auto r = oom::compute_observable_order_metrics(code, date, params);
    if (!r.ok()) {
        const qv::Error& e = r.error();
        // Every other reader error becomes an I/O error carrying render_reader_error's kind and
        // message.
        if (e.kind == qv::ErrorKind::Value) py::raise(e);  // a code that would leave the data root
        py::raise_io_error(render_reader_error(e));
    }
    const auto& kept = oom::keep_cols();
    py::Dict out;
    for (size_t g = 0; g < 4; ++g) {
        const auto& grp = (*r)[g];
        py::Dict d;
        // Rows are cut to the kept columns; with 71 kept, 3 rows give 213 floats.
        d.set("seg_flat", oom::filter_cols(grp.seg_flat, grp.seg_rows, kept));
        d.set("seg_rows", static_cast<unsigned long long>(grp.seg_rows));
        d.set("pre5_flat", oom::filter_cols(grp.pre5_flat, grp.pre5_rows, kept));
        d.set("pre5_rows", static_cast<unsigned long long>(grp.pre5_rows));
        d.set("ncols", static_cast<unsigned long long>(kept.size()));
        // Group g is stored under kGroupKeys[g], matching the result array's order.
        out.set_object(oom::kGroupKeys[g], std::move(d).obj());
    }
    return std::move(out).obj();
}
