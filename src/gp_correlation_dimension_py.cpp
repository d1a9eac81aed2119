/*
 * Exposes the GP correlation-dimension estimator to Python through two read-only heap types, each
 * wrapping a native GpOptions or GpResult. Each type is built on first use and cached in a
 * function-local static. gp_create_options and gp_create_default_options fill an options record
 * and wrap it. gp_correlation_dimension and gp_correlation_dimension_auto check that the series is
 * contiguous and run the estimator. They then either wrap the result in a new object or raise
 * ValueError with the prefixed error message. Options passed to the estimator are copied out of
 * their holder, so the Python object is never changed.
 */
#include "binding/binding.hpp"
#include "gp_correlation_dimension.hpp"

namespace py = qv::py;
namespace gp = qv::gp;

// GpOptions and GpResult: result-only types (not module attributes, no constructor). Each instance owns
// its native record; attributes are read-only and lists are built afresh on every read.
namespace {

// Object layout: the Python header followed by a pointer to a heap-allocated record that the
// object owns and releases in dealloc.
template <class Record>
struct Holder {
    PyObject_HEAD
    Record* record;
};

// Reinterprets self as a holder without any type check, so callers must already know self is an
// instance of the type built for Record; gp_correlation_dimension compares against options_type()
// before reading.
template <class Record>
const Record& record_of(PyObject* self)
{
    return *reinterpret_cast<Holder<Record>*>(self)->record;
}

// Installed as tp_new, so calling the type from Python raises TypeError; instances are created
// only by wrap.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Frees the native record, then the object memory, then drops the reference every heap-type
// instance holds on its type; the type pointer is read first because self is invalid after
// tp_free.
template <class Record>
void dealloc(PyObject* self)
{
    delete reinterpret_cast<Holder<Record>*>(self)->record;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Python object of one field; NULL with an exception set on failure.
PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v); }
template <class T>
PyObject* to_py(const std::optional<T>& v)
{
    // Py_RETURN_NONE hands back a new reference to None, so an empty optional reads as None.
    if (!v) Py_RETURN_NONE;
    return to_py(*v);
}
template <class T>
PyObject* to_py(const std::vector<T>& v)
{
    // Each slot is filled exactly once by PyList_SET_ITEM, which steals e's reference; on a failed
    // element the partly filled list is released, and its still-empty slots are tolerated by list
    // deallocation.
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (l == nullptr) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* e = to_py(v[i]);
        if (e == nullptr) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), e);
    }
    return l;
}

// Member is a pointer to data member; the to_py overload follows the field type: uint64_t becomes
// int, double becomes float, bool becomes bool, and an optional becomes None or its value. Vectors
// become a fresh list on every read, and local_slopes becomes a list that may hold None entries.
template <class Record, auto Member>
PyObject* getter(PyObject* self, void*)
{
    return to_py(record_of<Record>(self).*Member);
}

// Builds the heap type only while cache is null and returns the cached object afterwards. On
// failure the pending Python error becomes a C++ exception and cache stays null, so the next call
// tries again. The immutable flag forbids setting attributes on the type, and without a base-type
// flag it cannot be subclassed.
template <class Record>
PyTypeObject* make_type(const char* name, const char* doc, PyGetSetDef* getset, PyObject*& cache)
{
    if (cache == nullptr) {
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        // Basic size is the holder itself and item size is 0, so tp_alloc reserves exactly the
        // header plus the record pointer.
        PyType_Spec spec = {name, sizeof(Holder<Record>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        cache = PyType_FromSpec(&spec);
        if (cache == nullptr) py::throw_error_set();
    }
    return reinterpret_cast<PyTypeObject*>(cache);
}

// A getset entry with a getter and no setter, which makes the attribute read-only on instances.
#define QV_GP_FIELD(REC, F) {#F, getter<REC, &REC::F>, nullptr, nullptr, nullptr}

// Must end with the all-null entry, which is how Python finds the end of the table.
PyGetSetDef options_getset[] = {
    QV_GP_FIELD(gp::GpOptions, ami_max_lag),     QV_GP_FIELD(gp::GpOptions, ami_n_bins),
    QV_GP_FIELD(gp::GpOptions, ami_quantile_bins), QV_GP_FIELD(gp::GpOptions, tau_override),
    QV_GP_FIELD(gp::GpOptions, fnn_m_max),       QV_GP_FIELD(gp::GpOptions, fnn_rtol),
    QV_GP_FIELD(gp::GpOptions, fnn_atol),        QV_GP_FIELD(gp::GpOptions, fnn_threshold),
    QV_GP_FIELD(gp::GpOptions, m_override),      QV_GP_FIELD(gp::GpOptions, theiler_override),
    QV_GP_FIELD(gp::GpOptions, n_r),             QV_GP_FIELD(gp::GpOptions, r_percentile_lo),
    QV_GP_FIELD(gp::GpOptions, r_percentile_hi), QV_GP_FIELD(gp::GpOptions, fit_min_len),
    QV_GP_FIELD(gp::GpOptions, fit_max_len),     QV_GP_FIELD(gp::GpOptions, c_lo),
    QV_GP_FIELD(gp::GpOptions, c_hi),            QV_GP_FIELD(gp::GpOptions, stability_alpha),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef result_getset[] = {
    QV_GP_FIELD(gp::GpResult, rs),         QV_GP_FIELD(gp::GpResult, cs),
    QV_GP_FIELD(gp::GpResult, log_r),      QV_GP_FIELD(gp::GpResult, log_c),
    QV_GP_FIELD(gp::GpResult, local_slopes), QV_GP_FIELD(gp::GpResult, ami_lags),
    QV_GP_FIELD(gp::GpResult, ami_values), QV_GP_FIELD(gp::GpResult, fnn_ms),
    QV_GP_FIELD(gp::GpResult, fnn_ratios), QV_GP_FIELD(gp::GpResult, tau),
    QV_GP_FIELD(gp::GpResult, m),          QV_GP_FIELD(gp::GpResult, optimal_tau),
    QV_GP_FIELD(gp::GpResult, optimal_m),  QV_GP_FIELD(gp::GpResult, theiler),
    QV_GP_FIELD(gp::GpResult, fit_start),  QV_GP_FIELD(gp::GpResult, fit_end),
    QV_GP_FIELD(gp::GpResult, d2_est),     QV_GP_FIELD(gp::GpResult, fit_intercept),
    QV_GP_FIELD(gp::GpResult, fit_r2),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The static cache keeps one type object per record kind for the whole process; its reference is
// never released.
PyTypeObject* options_type()
{
    static PyObject* cache = nullptr;
    return make_type<gp::GpOptions>("quelvan.GpOptions", "GP 相关维数计算选项 (只读)", options_getset, cache);
}

PyTypeObject* result_type()
{
    static PyObject* cache = nullptr;
    return make_type<gp::GpResult>("quelvan.GpResult", "GP 相关维数计算结果 (只读)", result_getset, cache);
}

// Moves the record to the heap before allocating the Python object; if tp_alloc fails, the record
// is deleted and the Python error is rethrown, so neither allocation leaks.
template <class Record>
py::Object wrap(PyTypeObject* tp, Record&& r)
{
    auto* owned = new Record(std::move(r));
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) {
        delete owned;
        py::throw_error_set();
    }
    reinterpret_cast<Holder<Record>*>(obj)->record = owned;
    // steal adopts the new reference from tp_alloc without adding another.
    return py::Object::steal(obj);
}

// An error alternative becomes ValueError with text kPythonPrefix plus the error's message;
// otherwise the result is moved into a new GpResult object.
py::Object result_or_raise(gp::GpOutcome<gp::GpResult>&& out)
{
    if (auto* e = std::get_if<gp::GpError>(&out)) py::raise_value_error(gp::kPythonPrefix + e->message());
    return wrap(result_type(), std::move(std::get<gp::GpResult>(out)));
}

}  // namespace

// Argument positions 0 to 17 follow GpOptions field order. Each dflt argument falls back to the
// struct's own default. The three override arguments use get_opt and stay empty when not given. No
// value is range-checked here.
QV_FUNCTION(gp_create_options, "", py::dflt("ami_max_lag"), py::dflt("ami_n_bins"), py::dflt("ami_quantile_bins"),
            py::opt("tau_override"), py::dflt("fnn_m_max"), py::dflt("fnn_rtol"), py::dflt("fnn_atol"),
            py::dflt("fnn_threshold"), py::opt("m_override"), py::opt("theiler_override"), py::dflt("n_r"),
            py::dflt("r_percentile_lo"), py::dflt("r_percentile_hi"), py::dflt("fit_min_len"),
            py::dflt("fit_max_len"), py::dflt("c_lo"), py::dflt("c_hi"), py::dflt("stability_alpha"))
{
    gp::GpOptions o;
    o.ami_max_lag = args.get_or<uint64_t>(0, o.ami_max_lag);
    o.ami_n_bins = args.get_or<uint64_t>(1, o.ami_n_bins);
    o.ami_quantile_bins = args.get_or<bool>(2, o.ami_quantile_bins);
    o.tau_override = args.get_opt<uint64_t>(3);
    o.fnn_m_max = args.get_or<uint64_t>(4, o.fnn_m_max);
    o.fnn_rtol = args.get_or<double>(5, o.fnn_rtol);
    o.fnn_atol = args.get_or<double>(6, o.fnn_atol);
    o.fnn_threshold = args.get_or<double>(7, o.fnn_threshold);
    o.m_override = args.get_opt<uint64_t>(8);
    o.theiler_override = args.get_opt<uint64_t>(9);
    o.n_r = args.get_or<uint64_t>(10, o.n_r);
    o.r_percentile_lo = args.get_or<double>(11, o.r_percentile_lo);
    o.r_percentile_hi = args.get_or<double>(12, o.r_percentile_hi);
    o.fit_min_len = args.get_or<uint64_t>(13, o.fit_min_len);
    o.fit_max_len = args.get_or<uint64_t>(14, o.fit_max_len);
    o.c_lo = args.get_or<double>(15, o.c_lo);
    o.c_hi = args.get_or<double>(16, o.c_hi);
    o.stability_alpha = args.get_or<double>(17, o.stability_alpha);
    return wrap(options_type(), std::move(o));
}

// Equivalent to calling gp_create_options with no arguments.
QV_FUNCTION_NOARGS(gp_create_default_options, "为 Python 导出的辅助函数：创建全部取默认值的 GP 选项。")
{
    return wrap(options_type(), gp::GpOptions{});
}

namespace {

// The series is read as one block; a strided view is refused with the estimator's own message, raised after the
// argument conversion (so without the "argument 'x': " prefix).
py::Array<double> contiguous_series(const py::Args& args)
{
    auto x = args.array<double>(0, 1);
    // The stride is compared with 1, so it is counted in elements. A series of 0 or 1 elements
    // passes whatever its stride, since it is trivially contiguous.
    if (x.shape(0) > 1 && x.stride(0) != 1) py::check(qv::Status(qv::type_error("The given array is not contiguous")));
    return x;
}

}  // namespace

QV_FUNCTION(gp_correlation_dimension,
            "带可选参数的 GP 相关维数计算入口: 可传入自定义选项 (gp_create_options), 省略或 None 时使用默认选项。",
            "x", py::opt("opts"))
{
    auto x = contiguous_series(args);
    std::optional<gp::GpOptions> opts;
    // When opts is given, it must be exactly the GpOptions type; its record is copied into opts,
    // so the estimator works on its own copy.
    if (args.has(1)) {
        PyObject* o = args.obj(1);
        if (Py_TYPE(o) != options_type())
            py::raise_type_error(std::string("argument 'opts': must be GpOptions, not ") + Py_TYPE(o)->tp_name);
        opts = record_of<gp::GpOptions>(o);
    }
    // The span views x's buffer directly; x stays alive until the estimator returns.
    return result_or_raise(gp::internal_gp_correlation_dimension({x.data(), x.shape(0)}, opts));
}

QV_FUNCTION(gp_correlation_dimension_auto,
            "零参数的 GP 相关维数计算入口: 只需传入序列, 所有参数自动确定。", "x")
{
    auto x = contiguous_series(args);
    return result_or_raise(gp::gp_correlation_dimension_auto({x.data(), x.shape(0)}));
}
