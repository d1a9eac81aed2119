/*
 * Turns a Python callable into code text a child interpreter can run, and supplies small argument
 * checks for the runners. The loader path cloudpickles the function, base64-encodes the bytes and
 * prepends a snippet that restores the caller's sys.path. extract_python_function_code falls back
 * to the dedented source and then to plain pickle, while pickled_function_code skips the source
 * step and raises ValueError carrying the Python error. A Python error left set by a step is
 * turned into a C++ throw through throw_error_set.
 */
#include "runner_support/function_code_py.hpp"

namespace py = qv::py;

namespace qv::runner_py {

namespace {

// A failed import yields an empty object with the Python error left set.
py::Object import(const char* name) { return py::Object::steal(PyImport_ImportModule(name)); }

std::string utf8_of(PyObject* s) {
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(s)->tp_name);
        py::throw_error_set();
    }
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so it is copied with its length, keeping any embedded
    // NUL characters.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) py::throw_error_set();
    return std::string(p, static_cast<size_t>(n));
}

// The caller's module search path, put first in the child before the function is rebuilt, so that
// whatever the caller could import the child can too.
std::string search_path_prelude() {
    py::Object sys = import("sys");
    py::Object path = py::Object::steal(PyObject_GetAttrString(sys.get(), "path"));
    py::Object text = py::Object::steal(PyObject_Repr(path.get()));
    // The caller's entries go first and the child's own follow without repeats, e.g. caller ['/a']
    // and child ['/b', '/a'] give ['/a', '/b'].
    return "\nimport sys as _qv_sys\n_qv_path = " + utf8_of(text.get()) +
           "\n_qv_sys.path[:] = _qv_path + [_p for _p in _qv_sys.path if _p not in _qv_path]\n";
}

// cloudpickle's bytes of `fn` (by value for functions of __main__ and their globals, by reference for
// importable modules), or an empty object with the error cleared when cloudpickle is missing or fails.
py::Object cloudpickled(PyObject* fn) {
    PyObject* mod = PyImport_ImportModule("cloudpickle");
    // A missing cloudpickle is no error: it is cleared so the callers can try the other ways.
    if (!mod) {
        PyErr_Clear();
        return py::Object();
    }
    py::Object cp = py::Object::steal(mod);
    PyObject* bytes = PyObject_CallMethod(cp.get(), "dumps", "O", fn);
    if (!bytes) {
        PyErr_Clear();
        return py::Object();
    }
    return py::Object::steal(bytes);
}

std::string loader_text(const py::Object& pickled) {
    if (!PyBytes_Check(pickled.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(pickled.get())->tp_name);
        py::throw_error_set();
    }
    py::Object base64 = import("base64");
    py::Object encoded = py::Object::steal(PyObject_CallMethod(base64.get(), "b64encode", "O", pickled.get()));
    py::Object text = py::Object::steal(PyObject_CallMethod(encoded.get(), "decode", nullptr));
    // Base64 keeps the embedded literal to letters, digits, '+', '/' and '=', none of which can
    // end the single-quoted string.
    return search_path_prelude() + "\nimport pickle\nimport base64\n_func_data = base64.b64decode('" +
           utf8_of(text.get()) + "')\nuser_function = pickle.loads(_func_data)\n";
}

}  // namespace

std::string extract_python_function_code(PyObject* fn) {
    // An empty Object converts to false, so the fallbacks run only when cloudpickle gave nothing.
    if (py::Object cp = cloudpickled(fn)) return loader_text(cp);
    py::Object inspect = import("inspect");
    PyObject* src = PyObject_CallMethod(inspect.get(), "getsource", "O", fn);
    if (src) {
        py::Object source = py::Object::steal(src);
        utf8_of(source.get());  // a non-text answer is a TypeError
        py::Object textwrap = import("textwrap");
        py::Object dedented = py::Object::steal(PyObject_CallMethod(textwrap.get(), "dedent", "O", source.get()));
        // The source path returns the dedented text alone, with neither the sys.path prelude nor
        // the user_function loader.
        return utf8_of(dedented.get());
    }
    // The error of getsource is dropped before plain pickle is tried.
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
    if (py::Object cp = cloudpickled(fn)) return loader_text(cp);
    py::Object pickle = import("pickle");
    PyObject* pickled = PyObject_CallMethod(pickle.get(), "dumps", "O", fn);
    if (!pickled) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Normalising turns the fetched value into an exception instance, so str gives its
        // message.
        PyErr_NormalizeException(&type, &value, &tb);
        std::string text = "Error";
        // The text becomes "Type" or "Type: message", staying "Error" if neither can be read; each
        // step's error is cleared so none is left set before raise_value_error.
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

// Any failure, or a non-str value, gives an empty string instead of raising.
std::string caller_executable() {
    py::Object sys = import("sys");
    PyObject* exe = PyObject_GetAttrString(sys.get(), "executable");
    if (!exe) {
        PyErr_Clear();
        return {};
    }
    py::Object e = py::Object::steal(exe);
    if (!PyUnicode_Check(e.get())) return {};
    const char* p = PyUnicode_AsUTF8(e.get());
    if (!p) {
        PyErr_Clear();
        return {};
    }
    return p;
}

// PyErr_CheckSignals runs the pending Python handlers; a nonzero result means one of them raised.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

void require_list_item(PyObject* item) {
    if (!PyList_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'list'", Py_TYPE(item)->tp_name);
        py::throw_error_set();
    }
}

void require_list_arg(py::Args& args, size_t i) {
    PyObject* o = args.obj(i);
    // Running the check inside with_prefix gives its TypeError the argument's name as a prefix.
    args.with_prefix(i, [&] {
        require_list_item(o);
        return 0;
    });
}

}  // namespace qv::runner_py
