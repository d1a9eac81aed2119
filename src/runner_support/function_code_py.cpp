#include "runner_support/function_code_py.hpp"

namespace py = qv::py;

namespace qv::runner_py {

namespace {

py::Object import(const char* name) { return py::Object::steal(PyImport_ImportModule(name)); }

std::string utf8_of(PyObject* s) {
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(s)->tp_name);
        py::throw_error_set();
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) py::throw_error_set();
    return std::string(p, static_cast<size_t>(n));
}

std::string loader_text(const py::Object& pickled) {
    if (!PyBytes_Check(pickled.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(pickled.get())->tp_name);
        py::throw_error_set();
    }
    py::Object base64 = import("base64");
    py::Object encoded = py::Object::steal(PyObject_CallMethod(base64.get(), "b64encode", "O", pickled.get()));
    py::Object text = py::Object::steal(PyObject_CallMethod(encoded.get(), "decode", nullptr));
    return "\nimport pickle\nimport base64\n_func_data = base64.b64decode('" + utf8_of(text.get()) +
           "')\nuser_function = pickle.loads(_func_data)\n";
}

}  // namespace

std::string extract_python_function_code(PyObject* fn) {
    py::Object inspect = import("inspect");
    PyObject* src = PyObject_CallMethod(inspect.get(), "getsource", "O", fn);
    if (src) {
        py::Object source = py::Object::steal(src);
        utf8_of(source.get());  // a non-text answer is a TypeError
        py::Object textwrap = import("textwrap");
        py::Object dedented = py::Object::steal(PyObject_CallMethod(textwrap.get(), "dedent", "O", source.get()));
        return utf8_of(dedented.get());
    }
    PyErr_Clear();
    py::Object pickle = import("pickle");
    PyObject* pickled = PyObject_CallMethod(pickle.get(), "dumps", "O", fn);
    if (!pickled) {
        PyErr_Clear();
        py::raise_value_error(
            "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code.");
    }
    return loader_text(py::Object::steal(pickled));
}

std::string pickled_function_code(PyObject* fn, const std::string& pickle_error_prefix) {
    py::Object pickle = import("pickle");
    PyObject* pickled = PyObject_CallMethod(pickle.get(), "dumps", "O", fn);
    if (!pickled) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string text = "Error";
        if (type) {
            if (PyObject* name = PyObject_GetAttrString(type, "__name__")) {
                if (const char* c = PyUnicode_AsUTF8(name)) text = c;
                Py_DECREF(name);
            }
            PyErr_Clear();
        }
        if (value) {
            if (PyObject* s = PyObject_Str(value)) {
                if (const char* c = PyUnicode_AsUTF8(s)) text += std::string(": ") + c;
                Py_DECREF(s);
            }
            PyErr_Clear();
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        py::raise_value_error(pickle_error_prefix + text);
    }
    return loader_text(py::Object::steal(pickled));
}

void require_list_item(PyObject* item) {
    if (!PyList_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'list'", Py_TYPE(item)->tp_name);
        py::throw_error_set();
    }
}

void require_list_arg(py::Args& args, size_t i) {
    PyObject* o = args.obj(i);
    args.with_prefix(i, [&] {
        require_list_item(o);
        return 0;
    });
}

}  // namespace qv::runner_py
