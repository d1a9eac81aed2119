// tail_v4/v5_neutralize_block_exact and the style-data classes TailV4LegacyStyleData and
// TailV5LegacyStyleData (the fifth generation's twins behave exactly as the fourth's).
#include <memory>
#include <new>

#include "binding/binding.hpp"
#include "binding/registry.hpp"
#include "tail_v4_pipeline/legacy_neutralize.hpp"

namespace py = qv::py;
namespace fn = qv::factor_neutralization;
namespace t4 = qv::tail_v4;

namespace {

using StylePtr = std::shared_ptr<const fn::IOOptimizedStyleData>;

StylePtr load_style(const std::string& path)
{
    // py::check turns a failed load into a raised Python error.
    return std::make_shared<const fn::IOOptimizedStyleData>(
        py::check(fn::IOOptimizedStyleData::load_from_parquet_io_optimized(path)));
}

// Arguments from `first` on: dates, stocks, factor_block, rank_before, min_valid.
py::Object neutralize(py::Args& args, size_t first, const StylePtr& style_or_null, const std::string* style_path)
{
    // Arguments are converted before the lock is released; the block must be three-dimensional.
    auto dates = args.get<std::vector<int32_t>>(first);
    auto stocks = args.get<std::vector<std::string>>(first + 1);
    auto block = args.array<float>(first + 2, 3);
    const bool rank_before = args.given(first + 3) ? args.get<bool>(first + 3) : true;
    // Defaults: rank_before true and min_valid 12.
    const uint64_t min_valid = args.given(first + 4) ? args.get<uint64_t>(first + 4) : 12;
    // The free functions pass no data and a path, so they reload the style data on every call; the
    // class methods pass the data loaded by their constructor.
    StylePtr style = style_or_null ? style_or_null : load_style(*style_path);
    std::optional<qv::Result<std::vector<float>>> r;
    {
        py::ReleaseGil nogil;
        r.emplace(t4::neutralize_block_legacy_exact(*style, block.view3(), dates, stocks, rank_before, min_valid));
    }
    auto out = py::check(std::move(*r));
    // The residuals take the input block's shape.
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(block.shape(0)),
                                      static_cast<std::ptrdiff_t>(block.shape(1)),
                                      static_cast<std::ptrdiff_t>(block.shape(2))});
}

// data is null until a constructor call succeeds, since PyType_GenericNew zero-fills the object.
struct StyleObject {
    PyObject_HEAD
    StylePtr* data;
};

void style_dealloc(PyObject* self)
{
    // Deleting a null holder does nothing, so a never-initialised object deallocates without
    // trouble.
    delete reinterpret_cast<StyleObject*>(self)->data;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // Instances of a type made by PyType_FromSpec hold a reference to that type, which is released
    // here after the memory is freed.
    Py_DECREF(tp);
}

// The constructor: one str argument, `style_data_path`, positional or keyword.
template <const char* kName>
int style_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* kw[] = {"style_data_path", nullptr};
    PyObject* path = nullptr;
    // "O:" plus the class name makes argument-parsing errors name the class.
    std::string fmt = std::string("O:") + kName;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &path)) return -1;
    if (!PyUnicode_Check(path)) {
        PyErr_Format(PyExc_TypeError, "argument 'style_data_path': expected str, got %s", Py_TYPE(path)->tp_name);
        return -1;
    }
    std::string p;
    try {
        // A conversion failure has already set a Python exception, so returning -1 propagates it.
        p = qv::py::Converter<qv::py::Path>::convert(path).text;
    } catch (const qv::py::PyErrorSet&) {
        return -1;
    }
    auto r = fn::IOOptimizedStyleData::load_from_parquet_io_optimized(p);
    if (!r.ok()) {
        PyErr_SetString(PyExc_RuntimeError, r.error().message.c_str());
        return -1;
    }
    auto* o = reinterpret_cast<StyleObject*>(self);
    // Calling __init__ again replaces the loaded data. If the allocation below fails, data stays
    // null and the methods report the object as uninitialised.
    delete o->data;
    o->data = new (std::nothrow) StylePtr(std::make_shared<const fn::IOOptimizedStyleData>(std::move(*r)));
    if (o->data == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

template <PyTypeObject* (*Getter)()>
const StylePtr& data_of(py::Args& args, const char* cls)
{
    PyTypeObject* tp = Getter();
    PyObject* self = args.self();
    // Rejects calls whose self is missing or of another type, and a type that failed to build.
    if (tp == nullptr || self == nullptr || !PyObject_TypeCheck(self, tp)) {
        PyErr_Format(PyExc_TypeError, "descriptor requires a '%s' object", cls);
        py::throw_error_set();
    }
    auto* o = reinterpret_cast<StyleObject*>(self);
    // A null holder and an empty pointer both count as not initialised.
    if (o->data == nullptr || !*o->data) {
        PyErr_Format(PyExc_RuntimeError, "%s 尚未初始化", cls);
        py::throw_error_set();
    }
    return *o->data;
}

// Names as arrays with linkage so they can serve as template arguments.
constexpr char kV4Name[] = "TailV4LegacyStyleData";
constexpr char kV5Name[] = "TailV5LegacyStyleData";

// Declared ahead because the method bodies below fetch the types.
PyTypeObject* v4_type();
PyTypeObject* v5_type();

}  // namespace

QV_FUNCTION(tail_v4_neutralize_block_exact, "", "style_data_path", "dates", "stocks", "factor_block",
            py::dflt("rank_before"), py::dflt("min_valid"))
{
    auto path = args.get<py::Path>(0).text;
    return neutralize(args, 1, nullptr, &path);
}

// Identical to the fourth-generation function.
QV_FUNCTION(tail_v5_neutralize_block_exact, "", "style_data_path", "dates", "stocks", "factor_block",
            py::dflt("rank_before"), py::dflt("min_valid"))
{
    auto path = args.get<py::Path>(0).text;
    return neutralize(args, 1, nullptr, &path);
}

QV_METHOD(tail_v4_style_neutralize, "neutralize_block_exact", "", "dates", "stocks", "factor_block",
          py::dflt("rank_before"), py::dflt("min_valid"))
{
    return neutralize(args, 0, data_of<v4_type>(args, kV4Name), nullptr);
}

QV_METHOD(tail_v5_style_neutralize, "neutralize_block_exact", "", "dates", "stocks", "factor_block",
          py::dflt("rank_before"), py::dflt("min_valid"))
{
    return neutralize(args, 0, data_of<v5_type>(args, kV5Name), nullptr);
}

namespace {

// The "--" line marks a text signature that Python's inspect reads.
constexpr const char* kMethodDoc =
    "neutralize_block_exact($self, dates, stocks, factor_block, rank_before=..., min_valid=...)\n--\n\n";

// Each name instantiates its own static method table, strings, slots and spec. These must outlive
// the created type, which keeps pointers into them.
template <const char* kName>
PyTypeObject* make_type(const qv::py::FunctionSpec& method)
{
    // The zeroed second entry ends the method table.
    static PyMethodDef methods[2] = {};
    methods[0] = py::method_def(method);
    methods[0].ml_doc = kMethodDoc;
    static std::string qualname = std::string("quelvan.") + kName;
    static std::string doc = std::string(kName) + "(style_data_path)\n--\n\n";
    static PyType_Slot slots[] = {
        {Py_tp_init, reinterpret_cast<void*>(&style_init<kName>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&style_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
        {0, nullptr},
    };
    // Objects are sized for StyleObject, so each has its data holder.
    static PyType_Spec spec = {qualname.c_str(), sizeof(StyleObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* v4_type()
{
    // Built on the first call only. A failed build stays null, and data_of then reports a
    // TypeError.
    static PyTypeObject* t = make_type<kV4Name>(qv_spec_tail_v4_style_neutralize);
    return t;
}

PyTypeObject* v5_type()
{
    static PyTypeObject* t = make_type<kV5Name>(qv_spec_tail_v5_style_neutralize);
    return t;
}

}  // namespace

QV_CLASS(TailV4LegacyStyleData, v4_type);
QV_CLASS(TailV5LegacyStyleData, v5_type);
