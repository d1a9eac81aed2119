/*
 * Exposes the HMM trend filter to Python. The binding reads the prices and four optional
 * parameters, runs the native filter, and returns the result boxed in a heap type that is created
 * once per process. The box owns a heap-allocated HmmPrediction: wrap moves it in and dealloc
 * deletes it. Each attribute getter converts one per-step vector into nested float lists.
 */
#include "binding/binding.hpp"
#include "statistics/hmm_trend_prediction.hpp"

#include <new>

namespace py = qv::py;
namespace st = qv::statistics;

// HMMPredictionResult: a result-only type (not a module attribute, no constructor). It owns
// the native result; every attribute read builds fresh Python lists from it.
namespace {

// Python object layout: the standard header, then the owned native result, which wrap sets right
// after allocation.
struct HmmResultObject {
    PyObject_HEAD
    st::HmmPrediction* result;
};

// Assumes self is an instance of this type whose pointer wrap has already set.
const st::HmmPrediction& result_of(PyObject* self) { return *reinterpret_cast<HmmResultObject*>(self)->result; }

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*)
{
    // Registered as tp_new, so calling the type from Python raises TypeError and instances come
    // only from wrap.
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void dealloc(PyObject* self)
{
    delete reinterpret_cast<HmmResultObject*>(self)->result;
    // Instances of a heap type hold a reference to it, so the type is released last, after tp_free
    // has been read from it and used.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* float_list(const st::Prob3& v)
{
    // A failure partway through drops the partly filled list; PyList_SET_ITEM steals each float,
    // so no decref follows.
    PyObject* l = PyList_New(3);
    if (l == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* f = PyFloat_FromDouble(v[static_cast<size_t>(i)]);
        if (f == nullptr) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, i, f);
    }
    return l;
}

PyObject* matrix_list(const st::Matrix3& m)
{
    PyObject* l = PyList_New(3);
    if (l == nullptr) return nullptr;
    for (Py_ssize_t r = 0; r < 3; ++r) {
        PyObject* row = float_list(m[static_cast<size_t>(r)]);
        if (row == nullptr) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, r, row);
    }
    return l;
}

// make returns a new reference or null with an error set; any null releases the list built so far
// and propagates null.
template <class T, class Make>
PyObject* list_of(const std::vector<T>& items, Make make)
{
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (l == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* e = make(items[i]);
        if (e == nullptr) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), e);
    }
    return l;
}

// Each read builds new lists, so mutating them leaves the stored result unchanged; for n steps,
// emission_probs gives n lists of three rows of three floats.
PyObject* get_state_predictions(PyObject* self, void*)
{
    return list_of(result_of(self).state_predictions, float_list);
}
PyObject* get_updated_state_probs(PyObject* self, void*)
{
    return list_of(result_of(self).updated_state_probs, float_list);
}
PyObject* get_emission_probs(PyObject* self, void*) { return list_of(result_of(self).emission_probs, matrix_list); }
PyObject* get_transition_probs(PyObject* self, void*)
{
    return list_of(result_of(self).transition_probs, matrix_list);
}

PyObject* repr(PyObject* self)
{
    return PyUnicode_FromFormat("HMMPredictionResult(steps=%zu)", result_of(self).state_predictions.size());
}

PyGetSetDef getset[] = {
    {"state_predictions", get_state_predictions, nullptr, "每步观测前的预测状态分布 [下跌, 震荡, 上涨]", nullptr},
    {"updated_state_probs", get_updated_state_probs, nullptr, "每步观测后的滤波状态分布", nullptr},
    {"emission_probs", get_emission_probs, nullptr, "每步使用的发射矩阵 (状态 × 观测类别)", nullptr},
    {"transition_probs", get_transition_probs, nullptr, "每步使用的转移矩阵 (前一状态 × 当前状态)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("HMM预测结果")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The immutable-type flag stops Python code from setting attributes on the type object.
PyType_Spec spec = {
    "quelvan.HMMPredictionResult",
    sizeof(HmmResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Created on first use and kept for the life of the process.
PyTypeObject* hmm_result_type()
{
    // The cached type is never released; a failed creation leaves it null, so a later call
    // retries.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyType_FromSpec(&spec);
        if (type == nullptr) py::throw_error_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

py::Object wrap(st::HmmPrediction&& r)
{
    // The type is fetched before the native copy is allocated, so a failure to build the type
    // frees nothing.
    PyTypeObject* tp = hmm_result_type();
    auto* owned = new st::HmmPrediction(std::move(r));
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) {
        delete owned;
        py::throw_error_set();
    }
    reinterpret_cast<HmmResultObject*>(obj)->result = owned;
    return py::Object::steal(obj);
}

}  // namespace

QV_FUNCTION(hmm_trend_prediction,
            "基于隐马尔可夫模型的价格趋势预测。\n\n"
            "用前段价格的窗口对数价格回归标注下跌/震荡/上涨三种状态, 估计转移矩阵、发射矩阵和初始分布, "
            "再对其余价格逐步进行在线前向滤波并以 learning_rate 自适应更新两个矩阵。\n"
            "返回 HMMPredictionResult: state_predictions, updated_state_probs, emission_probs, transition_probs。",
            "prices", py::dflt("window"), py::dflt("slope_threshold"), py::dflt("r2_threshold"),
            py::dflt("learning_rate"))
{
    st::HmmParams prm;
    const auto prices = args.get<std::vector<double>>(0);
    // Arguments 1 to 4 are optional; get_or keeps the HmmParams default for any that is omitted.
    prm.window = args.get_or<uint64_t>(1, prm.window);
    prm.slope_threshold = args.get_or<double>(2, prm.slope_threshold);
    prm.r2_threshold = args.get_or<double>(3, prm.r2_threshold);
    prm.learning_rate = args.get_or<double>(4, prm.learning_rate);
    return wrap(py::check(st::hmm_trend_prediction(prices, prm)));
}
