/*
 * Implements the runtime half of the Python binding layer. An entry point calls invoke, which runs
 * everything inside guarded: bind places vectorcall arguments into a zeroed slot array by position
 * and keyword, Args hands them to the body, and the body's Object becomes the return value. Every
 * conversion or check that fails sets a Python exception and throws PyErrorSet, and guarded turns
 * that and any other C++ exception into a NULL return with an exception set. Helpers here also
 * release and retake the interpreter lock around exit_guard, map Error kinds to Python exception
 * types, and move NumPy arrays in and out. The only shared state is the lazily created fault type
 * and NumPy's C API table, which is imported on first need.
 */
#define QV_BINDING_OWNS_NUMPY_API
#include "binding/numpy_api.hpp"

#include "binding/binding.hpp"

#include "common/exit_guard.hpp"

#include <unistd.h>

#include <cxxabi.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace qv::py {

// Called by Object::steal in the header when a C API call returned NULL; the Python exception is
// already pending, so only the marker travels up to guarded.
void throw_error_set() { throw PyErrorSet{}; }

// ---------------------------------------------------------------- the interpreter lock

namespace {

// Uses the public Py_IsFinalizing from Python 3.13 on, and the underscore-prefixed function on
// older interpreters.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// pause() returns after each handled signal, so the loop goes back to sleep; only the end of the
// process ends this thread.
[[noreturn]] void wait_for_process_end() noexcept {
    for (;;) pause();
}

}  // namespace

// exit_guard::enter runs before the lock is released, and take_back_gil calls leave only after the
// lock is back, so each let_go_gil must be paired with exactly one take_back_gil.
PyThreadState* let_go_gil() noexcept {
    exit_guard::enter();
    return PyEval_SaveThread();
}

// A thread that stays here stays counted as in flight: its call's other threads may still run.
void take_back_gil(PyThreadState* state) noexcept {
    // This check runs before any attempt to take the lock: a thread that sees finalisation already
    // started never calls PyEval_RestoreThread and never reaches exit_guard::leave.
    if (interpreter_finalizing()) wait_for_process_end();
    // The handler below only matters for a forced unwind that starts inside PyEval_RestoreThread
    // itself.
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Finalisation began while this thread waited: the interpreter is unwinding it out of existence,
        // without the lock. Staying in this handler ends the unwind; leaving it would abort.
        wait_for_process_end();
    }
    // This runs only after the lock is held again, so the thread stays counted for the whole time
    // it runs without the lock.
    exit_guard::leave();
}

// ---------------------------------------------------------------- errors

PyObject* fault_type() {
    // Created on the first call and kept for the life of the process. It derives from
    // BaseException, so a Python `except Exception` clause does not catch it.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "quelvan.InternalFault",
        "An internal fault of quelvan (a broken invariant). The interpreter keeps running; the call failed.",
        PyExc_BaseException, nullptr);
    return type;
}

// The message goes to standard error before the exception is set, so it shows even when Python
// code later catches the fault.
void set_fault(const std::string& msg) {
    PySys_FormatStderr("quelvan internal fault: %s\n", msg.c_str());
    PyObject* t = fault_type();
    if (t == nullptr) return;  // creating the type failed: that error stays set
    PyErr_SetString(t, msg.c_str());
}

namespace {
// Sets the exception and throws the marker; it never returns, so the switch cases in raise need no
// break.
[[noreturn]] void set_and_throw(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw PyErrorSet{};
}
}  // namespace

void raise(const Error& err) {
    switch (err.kind) {
        case ErrorKind::Value: set_and_throw(PyExc_ValueError, err.message);
        case ErrorKind::Type: set_and_throw(PyExc_TypeError, err.message);
        case ErrorKind::Runtime: set_and_throw(PyExc_RuntimeError, err.message);
        case ErrorKind::IO: set_and_throw(PyExc_OSError, err.message);
        case ErrorKind::FileNotFound: set_and_throw(PyExc_FileNotFoundError, err.message);
        case ErrorKind::Overflow: set_and_throw(PyExc_OverflowError, err.message);
        case ErrorKind::Memory: set_and_throw(PyExc_MemoryError, err.message);
        case ErrorKind::OS: {
            // OSError(errno, text) picks the subclass that matches errno (FileNotFoundError, PermissionError, ...).
            PyObject* exc = PyObject_CallFunction(PyExc_OSError, "is", err.os_errno, err.message.c_str());
            // If building the OSError failed, that failure is already the pending exception, so
            // throwing the marker still leaves an error set.
            if (exc != nullptr) {
                // The instance's own type is raised, so the subclass that OSError's constructor
                // picked from errno is preserved; for example, ENOENT becomes FileNotFoundError
                // rather than a plain OSError.
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                // PyErr_SetObject took its own reference, so the local one is dropped here.
                Py_DECREF(exc);
            }
            throw PyErrorSet{};
        }
        // set_fault also writes the message to standard error.
        case ErrorKind::Fault: set_fault(err.message); throw PyErrorSet{};
    }
    // An enumerator value outside the switch is reported as a fault, never as a user error.
    set_fault("unknown error kind: " + err.message);
    throw PyErrorSet{};
}

// Thin named wrappers; each sets the matching Python exception and throws PyErrorSet.
void raise_value_error(const std::string& msg) { set_and_throw(PyExc_ValueError, msg); }
void raise_type_error(const std::string& msg) { set_and_throw(PyExc_TypeError, msg); }
void raise_runtime_error(const std::string& msg) { set_and_throw(PyExc_RuntimeError, msg); }
void raise_io_error(const std::string& msg) { set_and_throw(PyExc_OSError, msg); }

// ---------------------------------------------------------------- binding and the fault guard

namespace {

// Size of the stack slot array in invoke; a spec with more parameters than this is rejected as a
// fault before binding.
constexpr size_t kMaxParams = 64;

std::string quoted_list(const std::vector<const char*>& names) {
    // The interpreter's own wording: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string out;
    for (size_t k = 0; k < names.size(); ++k) {
        // A separator comes before every name but the first: " and " when there are exactly two
        // names, ", and " before the last of three or more, and ", " elsewhere. A single name gets
        // no separator.
        if (k > 0) out += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[k];
        out += "'";
    }
    return out;
}

// slots must arrive all null, because null means "not given" both for the duplicate check and for
// the missing check. Only the leading run of parameters with Default::None counts as required.
void bind(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
    const size_t n = spec.params.size();
    size_t required = 0;
    while (required < n && spec.params[required].dflt == Default::None) ++required;

    // Example: params (a, b=...) called with three positionals gives "f() takes from 1 to 2
    // positional arguments but 3 were given".
    if (static_cast<size_t>(nargs) > n) {
        std::string msg = std::string(spec.name) + "() takes ";
        if (required == n)
            msg += std::to_string(n);
        else
            msg += "from " + std::to_string(required) + " to " + std::to_string(n);
        // The singular "argument" is used only when there is exactly one parameter and it is
        // required.
        msg += n == 1 && required == n ? " positional argument but " : " positional arguments but ";
        msg += std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
        raise_type_error(msg);
    }
    for (Py_ssize_t k = 0; k < nargs; ++k) slots[k] = args[k];

    // Under the vectorcall convention, keyword values follow the nargs positional values in args,
    // and their names sit in kwnames in the same order.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // This fails, with an exception set, for a name that cannot be encoded as UTF-8, such as
        // one holding a lone surrogate.
        const char* key_text = PyUnicode_AsUTF8(key);
        if (key_text == nullptr) throw PyErrorSet{};
        // n serves as the "no such parameter" marker. The search is linear and the first match
        // wins.
        size_t idx = n;
        for (size_t p = 0; p < n; ++p) {
            if (std::strcmp(spec.params[p].name, key_text) == 0) {
                idx = p;
                break;
            }
        }
        if (idx == n)
            raise_type_error(std::string(spec.name) + "() got an unexpected keyword argument '" + key_text + "'");
        // The slot may have been filled by a positional argument or by an earlier keyword; either
        // way this keyword is a duplicate.
        if (slots[idx] != nullptr)
            raise_type_error(std::string(spec.name) + "() got multiple values for argument '" + key_text + "'");
        slots[idx] = args[nargs + k];
    }

    // Only required parameters are checked; a defaulted parameter left null reads as absent
    // through Args.
    std::vector<const char*> missing;
    for (size_t p = 0; p < required; ++p)
        if (slots[p] == nullptr) missing.push_back(spec.params[p].name);
    if (!missing.empty()) {
        std::string msg = std::string(spec.name) + "() missing " + std::to_string(missing.size()) + " required " +
                          (missing.size() == 1 ? "positional argument: " : "positional arguments: ") +
                          quoted_list(missing);
        raise_type_error(msg);
    }
}

// A MemoryError without text (std::bad_alloc, or an interpreter or NumPy allocation that failed) gets one
// naming the call, so no MemoryError leaves the module empty.
void name_memory_error(const char* fn) {
    // PyErr_ExceptionMatches also accepts subclasses of MemoryError; any other pending error is
    // left untouched.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising turns value into an exception instance, so PyObject_Str gives its message text.
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    // A str() call that fails counts the same as an empty message.
    const bool empty = text == nullptr || PyUnicode_GetLength(text) == 0;
    Py_XDECREF(text);
    // This clears any error raised by PyObject_Str; the fetched triple is still owned here and is
    // either restored or released below.
    PyErr_Clear();
    if (!empty) {
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Format(PyExc_MemoryError,
                 "%s(): out of memory (a buffer for the call's data or result could not be allocated)", fn);
}

// This is the only place where C++ exceptions stop. Each path returns either a new reference or
// nullptr with a Python exception set.
template <class F>
PyObject* guarded(const char* fn, F&& f) {
    try {
        Object r = f();
        // A null Object with no exception behind it is turned into a fault, so the interpreter
        // never sees NULL without an error.
        if (!r) {
            if (!PyErr_Occurred()) set_fault("a wrapper returned no result and set no error");
            name_memory_error(fn);
            return nullptr;
        }
        // release hands the new reference to the interpreter as the call's result.
        return r.release();
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) set_fault("an error was signalled without a Python exception");
        name_memory_error(fn);
        return nullptr;
    } catch (const std::bad_alloc&) {
        // PyErr_NoMemory sets a MemoryError with no text, which name_memory_error then fills in
        // with the function's name.
        PyErr_NoMemory();
        name_memory_error(fn);
        return nullptr;
    } catch (const std::length_error& e) {
        // A container asked for more elements than it can address: a size that came from the caller.
        PyErr_Format(PyExc_MemoryError, "%s(): 内存分配失败: 请求的缓冲区超过可寻址的大小 (%s)", fn, e.what());
        // This path builds its own message with the function name and what(), so it skips
        // name_memory_error.
        return nullptr;
    } catch (const std::exception& e) {
        // Other standard exceptions count as internal faults, including the logic_error raised for
        // a spec with too many parameters or an out-of-range parameter index.
        set_fault(e.what());
        return nullptr;
    } catch (...) {
        set_fault("unknown internal fault");
        return nullptr;
    }
}

}  // namespace

PyObject* invoke(const FunctionSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    return guarded(spec.name, [&]() -> Object {
        // Zero-initialisation is what bind relies on to read null as "not given". The size check
        // runs before bind writes into the array.
        PyObject* slots[kMaxParams] = {};
        if (spec.params.size() > kMaxParams) throw std::logic_error("too many parameters in a function spec");
        bind(spec, args, nargs, kwnames, slots);
        // Args keeps pointers to this stack array and the borrowed argument objects; both stay
        // valid only for the duration of the body call.
        Args a(spec, self, slots);
        return spec.body(a);
    });
}

// Used for bodies that take no arguments, so no binding or slot array is needed; the same guard
// still applies.
PyObject* invoke_noargs(const FunctionSpec& spec) {
    return guarded(spec.name, [&]() -> Object { return spec.noargs_body(); });
}

// The "name(...)\n--\n\n" header follows the signature line convention that the interpreter reads
// for __text_signature__. Example: params x and opt("y") give "f(x, y=...)" followed by the
// description.
std::string make_docstring(const FunctionSpec& spec) {
    std::string doc = spec.name;
    doc += "(";
    for (size_t k = 0; k < spec.params.size(); ++k) {
        if (k > 0) doc += ", ";
        doc += spec.params[k].name;
        if (spec.params[k].dflt != Default::None) doc += "=...";
    }
    doc += ")\n--\n\n";
    doc += spec.description;
    return doc;
}

// An index past the parameter count is a fault. An in-range slot that is absent reads as Py_None.
PyObject* Args::required_slot(size_t i) const {
    PyObject* o = slot(i);
    if (o == nullptr) {
        if (i >= count()) throw std::logic_error(std::string("parameter index out of range in ") + spec_.name);
        // A defaulted parameter read without checking has(): treat absence like None so the conversion
        // reports it instead of reading a null pointer.
        return Py_None;
    }
    return o;
}

// Example: the TypeError "expected float, got str" raised for parameter x becomes "argument 'x':
// expected float, got str". The cause is kept, but the traceback is not carried over.
void Args::prefix_error(const char* param) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Only an exact TypeError is re-worded; anything else (OverflowError, ValueError, subclasses) passes unchanged,
    // so an out-of-range integer reads the same as the interpreter's own conversion error.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return;
    }
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    const char* t = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    std::string msg = std::string("argument '") + param + "': " + (t != nullptr ? t : "");
    PyErr_Clear();
    // PyException_GetCause returns a new reference, which is either handed to fresh or released
    // below.
    PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
    PyObject* fresh = PyObject_CallFunction(type, "s", msg.c_str());
    if (fresh != nullptr) {
        if (cause != nullptr) PyException_SetCause(fresh, cause);  // steals cause
        // PyErr_SetObject takes its own reference, so the local reference to fresh is dropped
        // right after.
        PyErr_SetObject(type, fresh);
        Py_DECREF(fresh);
    } else {
        Py_XDECREF(cause);
    }
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// ---------------------------------------------------------------- result conversion

Object none() { return Object::borrow(Py_None); }
// True and False are singletons, so they are borrowed rather than created.
Object from(bool v) { return Object::borrow(v ? Py_True : Py_False); }
// Object::steal throws PyErrorSet if the C API returned NULL, so every from() either succeeds or
// leaves an exception set.
Object from(int v) { return Object::steal(PyLong_FromLong(v)); }
Object from(long v) { return Object::steal(PyLong_FromLong(v)); }
Object from(long long v) { return Object::steal(PyLong_FromLongLong(v)); }
Object from(unsigned v) { return Object::steal(PyLong_FromUnsignedLong(v)); }
Object from(unsigned long v) { return Object::steal(PyLong_FromUnsignedLong(v)); }
Object from(unsigned long long v) { return Object::steal(PyLong_FromUnsignedLongLong(v)); }
Object from(double v) { return Object::steal(PyFloat_FromDouble(v)); }
Object from(float v) { return Object::steal(PyFloat_FromDouble(static_cast<double>(v))); }
// The "replace" error handler turns invalid UTF-8 bytes into U+FFFD instead of failing the
// conversion.
Object from(const std::string& v) {
    return Object::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}
Object from(std::string_view v) {
    return Object::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}
Object from(const char* v) { return from(std::string_view(v)); }

// PyList_SET_ITEM steals each reference, and release empties the vector's Objects so nothing is
// released twice. If PyList_New fails, steal throws and the vector still frees the items.
Object list_of(std::vector<Object>&& items) {
    Object l = Object::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t k = 0; k < items.size(); ++k) PyList_SET_ITEM(l.get(), k, items[k].release());
    return l;
}
// Same handover as list_of, using a tuple.
Object tuple_of(std::vector<Object>&& items) {
    Object t = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t k = 0; k < items.size(); ++k) PyTuple_SET_ITEM(t.get(), k, items[k].release());
    return t;
}

Dict::Dict() : d_(Object::steal(PyDict_New())) {}
void Dict::set_object(const char* key, Object value) {
    // PyDict_SetItemString does not steal a reference; the value parameter drops its own reference
    // when the call returns.
    if (PyDict_SetItemString(d_.get(), key, value.get()) < 0) throw PyErrorSet{};
}

// ---------------------------------------------------------------- scalar conversion

namespace {
// %.200s caps the type name at 200 characters in the message.
[[noreturn]] void type_mismatch(const char* expected, PyObject* o) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", expected, Py_TYPE(o)->tp_name);
    throw PyErrorSet{};
}

// Index protocol: int, bool, numpy integers; a float is a TypeError.
Object as_index(PyObject* o) { return Object::steal(PyNumber_Index(o)); }
}  // namespace

// Only True and False are accepted; an int such as 1 is a TypeError here.
bool Converter<bool>::convert(PyObject* o) {
    if (!PyBool_Check(o)) type_mismatch("bool", o);
    return o == Py_True;
}

// The index protocol accepts int, bool and NumPy integers, and rejects 2.0 with a TypeError.
// Overflow in either direction gets this converter's own OverflowError text.
int64_t Converter<int64_t>::convert(PyObject* o) {
    Object i = as_index(o);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "int too large to convert to a 64-bit signed integer");
        throw PyErrorSet{};
    }
    // -1 is a valid result, so only -1 together with a pending exception means failure.
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// Example: 2**31 raises OverflowError here, while -2**31 converts.
int32_t Converter<int32_t>::convert(PyObject* o) {
    int64_t v = Converter<int64_t>::convert(o);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "int out of range for a 32-bit signed integer");
        throw PyErrorSet{};
    }
    return static_cast<int32_t>(v);
}

// A signed probe detects negatives first: overflow < 0 means the value is below the int64 range,
// and probe < 0 means it is an in-range negative. Values above 2**63-1 fall through to the
// unsigned read; for example, 2**63 converts, while 2**64 fails there.
uint64_t Converter<uint64_t>::convert(PyObject* o) {
    Object i = as_index(o);
    int overflow = 0;
    long long probe = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    // This is an error other than overflow from the probe, raised while reading the integer.
    if (probe == -1 && overflow == 0 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow < 0 || (overflow == 0 && probe < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        throw PyErrorSet{};
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    // 2**64-1 returns all ones with no error set, so only the pending exception decides failure;
    // its message is replaced with this one.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_SetString(PyExc_OverflowError, "int too large to convert to a 64-bit unsigned integer");
        throw PyErrorSet{};
    }
    return v;
}

uint32_t Converter<uint32_t>::convert(PyObject* o) {
    uint64_t v = Converter<uint64_t>::convert(o);
    if (v > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "int out of range for a 32-bit unsigned integer");
        throw PyErrorSet{};
    }
    return static_cast<uint32_t>(v);
}

// An exact float is read directly. str, bytes and None are refused here with the "expected float"
// message; everything else goes through __float__ or __index__.
double Converter<double>::convert(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) type_mismatch("float", o);
    // float, int, numpy scalars and anything else with __float__ or __index__
    double v = PyFloat_AsDouble(o);
    // As with the integer reads, -1.0 counts as failure only when an exception is pending.
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

float Converter<float>::convert(PyObject* o) { return static_cast<float>(Converter<double>::convert(o)); }

// Only str is accepted, not bytes. The copy uses the explicit length, so embedded NUL characters
// survive into the std::string.
std::string Converter<std::string>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) type_mismatch("str", o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) throw PyErrorSet{};
    return std::string(s, static_cast<size_t>(n));
}

namespace {

// Uses the same ValueError text as Python's own open() for a path containing NUL.
void refuse_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw PyErrorSet{};
    }
}

}  // namespace

Path Converter<Path>::convert(PyObject* o) {
    Path p{Converter<std::string>::convert(o)};
    refuse_nul(p.text);
    return p;
}

// ---------------------------------------------------------------- sequences

void for_each_item(PyObject* seq, void (*f)(PyObject*, void*), void* ctx) {
    // str and bytes are sequences to Python but are refused here, and dict is refused explicitly.
    if (PyUnicode_Check(seq) || PyBytes_Check(seq)) type_mismatch("a sequence", seq);
    if (!PySequence_Check(seq) || PyDict_Check(seq)) type_mismatch("a sequence", seq);
    // A list comes back as the caller's own object, which element conversions (__float__, __index__, or
    // another thread while they run) may change: hold each item by a reference of our own and re-check the
    // length before every read. Other sequences become a tuple or a private list.
    Object fast = Object::steal(PySequence_Fast(seq, "expected a sequence"));
    // n is fixed from the start; any later difference in size means the sequence was changed.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    auto changed = [] {
        PyErr_SetString(PyExc_RuntimeError, "the sequence changed size during conversion");
        throw PyErrorSet{};
    };
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (PySequence_Fast_GET_SIZE(fast.get()) != n) changed();
        // borrow takes a reference, so the item stays alive even if f empties the list it came
        // from.
        Object item = Object::borrow(PySequence_Fast_GET_ITEM(fast.get(), k));
        f(item.get(), ctx);
    }
    // This final check catches a change made while the last item was being converted.
    if (PySequence_Fast_GET_SIZE(fast.get()) != n) changed();
}

namespace {
template <class T>
std::vector<T> convert_seq(PyObject* o) {
    std::vector<T> out;
    // Reserve from the real length of a list or tuple only: a __len__ can claim anything.
    if (PyList_Check(o)) out.reserve(static_cast<size_t>(PyList_GET_SIZE(o)));
    else if (PyTuple_Check(o)) out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(o)));
    // The lambda captures nothing, so it converts to the function pointer that for_each_item
    // takes; ctx is the output vector. An exception thrown by a conversion propagates through the
    // loop.
    for_each_item(
        o, [](PyObject* item, void* ctx) { static_cast<std::vector<T>*>(ctx)->push_back(Converter<T>::convert(item)); },
        &out);
    return out;
}

// 1-D numeric arrays are read directly instead of element by element.
template <class T>
bool try_array_fast_path(PyObject* o, std::vector<T>& out) {
    // numpy_ready(false) never imports NumPy, and returning false falls back to converting element
    // by element.
    if (!numpy_ready(false) || !PyArray_Check(o)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(arr) != 1) return false;
    const char kind = PyArray_DESCR(arr)->kind;
    int typenum;
    if constexpr (std::is_same_v<T, double>) {
        // For double, float, signed, unsigned and bool arrays are accepted. For int64, float
        // arrays fall back to the element path, where each float element fails the index protocol.
        if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return false;
        typenum = NPY_DOUBLE;
    } else {
        if (kind != 'i' && kind != 'u' && kind != 'b') return false;
        typenum = NPY_INT64;
        // uint64 values above 2**63-1 do not fit int64, so those arrays go element by element,
        // where such values raise OverflowError. Narrower unsigned types always fit.
        if (kind == 'u' && PyArray_ITEMSIZE(arr) >= 8) return false;  // may not fit: go element by element
    }
    // FromAny takes ownership of the descriptor reference and, when needed, casts or copies into a
    // contiguous, aligned 1-D array. A NULL result makes steal throw.
    Object conv = Object::steal(PyArray_FromAny(o, PyArray_DescrFromType(typenum), 1, 1,
                                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST,
                                                nullptr));
    auto* c = reinterpret_cast<PyArrayObject*>(conv.get());
    const auto n = static_cast<size_t>(PyArray_DIM(c, 0));
    const T* p = static_cast<const T*>(PyArray_DATA(c));
    // The data is copied out, so conv can be released when the function returns.
    out.assign(p, p + n);
    return true;
}
}  // namespace

// The dtype fast path is tried first; lists, tuples and other sequences go through
// Converter<double> per item.
std::vector<double> Converter<std::vector<double>>::convert(PyObject* o) {
    std::vector<double> out;
    if (try_array_fast_path(o, out)) return out;
    return convert_seq<double>(o);
}
// Uses all of the double rules, then narrows each element.
std::vector<float> Converter<std::vector<float>>::convert(PyObject* o) {
    std::vector<double> d = Converter<std::vector<double>>::convert(o);
    return std::vector<float>(d.begin(), d.end());
}
std::vector<int64_t> Converter<std::vector<int64_t>>::convert(PyObject* o) {
    std::vector<int64_t> out;
    if (try_array_fast_path(o, out)) return out;
    return convert_seq<int64_t>(o);
}
// There is no array fast path here: each element goes through the int32 range check.
std::vector<int32_t> Converter<std::vector<int32_t>>::convert(PyObject* o) { return convert_seq<int32_t>(o); }
std::vector<uint64_t> Converter<std::vector<uint64_t>>::convert(PyObject* o) { return convert_seq<uint64_t>(o); }
std::vector<bool> Converter<std::vector<bool>>::convert(PyObject* o) { return convert_seq<bool>(o); }
std::vector<std::string> Converter<std::vector<std::string>>::convert(PyObject* o) {
    return convert_seq<std::string>(o);
}
// Each entry is checked with the same NUL refusal as Path.
PathList Converter<PathList>::convert(PyObject* o) {
    PathList list{convert_seq<std::string>(o)};
    for (const std::string& p : list.items) refuse_nul(p);
    return list;
}
// Each row goes through Converter<std::vector<double>>, so the rows of a 2-D ndarray, which are
// 1-D arrays, take the fast path.
std::vector<std::vector<double>> Converter<std::vector<std::vector<double>>>::convert(PyObject* o) {
    return convert_seq<std::vector<double>>(o);
}
std::vector<std::vector<int64_t>> Converter<std::vector<std::vector<int64_t>>>::convert(PyObject* o) {
    return convert_seq<std::vector<int64_t>>(o);
}

// ---------------------------------------------------------------- arrays

bool numpy_ready(bool force) {
    // PyArray_API is non-null once the import has succeeded, so later calls return at once.
    if (PyArray_API != nullptr) return true;
    if (!force) {
        // Before numpy is imported by anyone no object can be an ndarray; don't import it for nothing.
        Object name = Object::steal(PyUnicode_FromString("numpy"));
        // PyImport_GetModule only looks in sys.modules; it never imports anything.
        PyObject* mod = PyImport_GetModule(name.get());  // new ref or NULL
        if (mod == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(mod);
    }
    if (_import_array() < 0) {
        if (!force) {
            PyErr_Clear();
            return false;
        }
        // With force, the import failure stays set as the Python exception.
        throw PyErrorSet{};
    }
    return true;
}

namespace detail {

// Checks run in this order: ndarray, dtype (kind, item size, native byte order), ndim, contiguity,
// alignment, strides. Example: a float32 array passed where float64 is expected fails on item
// size.
Object take_array(PyObject* obj, char kind, int itemsize, const char* dtype_name, int ndim, Contig contig,
                  ArrayInfo& info) {
    if (!numpy_ready(false) || !PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a numpy.ndarray of %s, got %.200s", dtype_name, Py_TYPE(obj)->tp_name);
        throw PyErrorSet{};
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* d = PyArray_DESCR(arr);
    const bool native = PyArray_ISNBO(d->byteorder);
    if (d->kind != kind || PyArray_ITEMSIZE(arr) != itemsize || !native) {
        Object str = Object::steal(PyObject_Str(reinterpret_cast<PyObject*>(d)));
        PyErr_Format(PyExc_TypeError, "expected an array of dtype %s, got %s", dtype_name,
                     PyUnicode_AsUTF8(str.get()));
        throw PyErrorSet{};
    }
    if (PyArray_NDIM(arr) != ndim) {
        PyErr_Format(PyExc_TypeError, "expected a %d-dimensional array, got %d dimensions", ndim, PyArray_NDIM(arr));
        throw PyErrorSet{};
    }
    // With Contig::Any, strided views such as a column or a reversed slice are accepted.
    if (contig == Contig::Required && !PyArray_IS_C_CONTIGUOUS(arr)) {
        PyErr_SetString(PyExc_TypeError, "the array must be C-contiguous (use numpy.ascontiguousarray)");
        throw PyErrorSet{};
    }
    if (!PyArray_ISALIGNED(arr)) {
        PyErr_SetString(PyExc_TypeError, "the array is not aligned");
        throw PyErrorSet{};
    }
    // ArrayInfo holds 8 dimensions; this is checked only after ndim has matched the array's.
    if (ndim > 8) throw std::logic_error("arrays of more than 8 dimensions are not supported");
    info.data = PyArray_DATA(arr);
    info.ndim = ndim;
    for (int k = 0; k < ndim; ++k) {
        info.shape[k] = PyArray_DIM(arr, k);
        const npy_intp s = PyArray_STRIDE(arr, k);
        // Strides are converted from bytes to elements. Example: column 0 of a 3×4 C-ordered
        // float64 array has a byte stride of 32, which becomes 4. Negative strides divide exactly
        // too.
        if (s % itemsize != 0) {
            PyErr_SetString(PyExc_TypeError, "the array's strides are not a multiple of its item size");
            throw PyErrorSet{};
        }
        info.strides[k] = s / itemsize;
    }
    // The new reference held by Array keeps the data alive until the view is destroyed.
    return Object::borrow(obj);
}

// Wraps data owned by holder without copying it. The capsule becomes the array's base object and
// calls free_holder when the array dies.
Object make_array(int kind, int itemsize, void* holder, void (*free_holder)(void*), void* data,
                  const std::ptrdiff_t* dims, int nd) {
    struct Owner {
        void* holder;
        void (*free_holder)(void*);
    };
    // Take ownership before anything can fail, so the buffer is freed on every path.
    auto* owner = new Owner{holder, free_holder};
    Object capsule;
    try {
        // The lambda captures nothing, so it converts to a capsule destructor; it reads back the
        // Owner stored under the same name.
        capsule = Object::steal(PyCapsule_New(owner, "quelvan.buffer", [](PyObject* cap) {
            auto* o = static_cast<Owner*>(PyCapsule_GetPointer(cap, "quelvan.buffer"));
            if (o != nullptr) {
                o->free_holder(o->holder);
                delete o;
            }
        }));
    } catch (...) {
        // PyCapsule_New failed, so no destructor will run, and the buffer is freed here instead.
        free_holder(holder);
        delete owner;
        throw;
    }
    // From here on, a throw destroys the capsule, and its destructor frees the holder.
    numpy_ready(true);
    int typenum;
    switch (kind) {
        // Kind 'f' maps to float64 for an item size of 8 and to float32 otherwise.
        case 'f': typenum = itemsize == 8 ? NPY_FLOAT64 : NPY_FLOAT32; break;
        case 'i':
            typenum = itemsize == 8 ? NPY_INT64 : itemsize == 4 ? NPY_INT32 : itemsize == 2 ? NPY_INT16 : NPY_INT8;
            break;
        case 'u':
            typenum = itemsize == 8 ? NPY_UINT64 : itemsize == 4 ? NPY_UINT32 : itemsize == 2 ? NPY_UINT16 : NPY_UINT8;
            break;
        // Bool results arrive as 'u' with uint8 storage, so 'b' never reaches this switch.
        default: throw std::logic_error("unsupported array element type");
    }
    npy_intp shape[8];
    size_t total = 1;
    for (int k = 0; k < nd; ++k) {
        shape[k] = dims[k];
        total *= static_cast<size_t>(dims[k]);
    }
    // Example: dims {0, 3} give total 0, so NumPy allocates a zeroed array. The capsule is dropped
    // on return, which frees the holder.
    if (total == 0 || data == nullptr) return Object::steal(PyArray_ZEROS(nd, shape, typenum, 0));
    // PyArray_SimpleNewFromData does not own data; the base object set below keeps it alive.
    Object arr = Object::steal(PyArray_SimpleNewFromData(nd, shape, typenum, data));
    // PyArray_SetBaseObject steals the capsule reference, so release() hands it over.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0)
        throw PyErrorSet{};
    return arr;
}

}  // namespace detail

}  // namespace qv::py
