// The binding layer: every Python-facing wrapper of the module goes through this header.
//
//   QV_FUNCTION(name, "description", "required", py::opt("optional"), py::dflt("plain_default"))
//   {
//       auto x = args.get<double>(0);     // convert in declaration order
//       return py::from(x * 2);
//   }
//
// Conversion rules (index protocol, strict bool, optional vs plain defaults, exact dtypes, contiguity), the
// "argument 'x': " prefix, result conversion and the fault guard all live here and in binding.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::py {

// Thrown once a Python exception is set; the entry point turns it into a NULL return.
struct PyErrorSet {};

[[noreturn]] void throw_error_set();

// An owned reference.
class Object {
public:
    Object() = default;
    static Object steal(PyObject* p) {  // p == NULL means a Python exception is pending
        if (p == nullptr) throw_error_set();
        Object o;
        o.p_ = p;
        return o;
    }
    static Object borrow(PyObject* p) {
        Py_XINCREF(p);
        Object o;
        o.p_ = p;
        return o;
    }
    Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Object() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- errors

[[noreturn]] void raise(const Error& err);
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_runtime_error(const std::string& msg);
[[noreturn]] void raise_io_error(const std::string& msg);

template <class T>
T check(Result<T>&& r) {
    if (!r.ok()) raise(r.error());
    return std::move(r).value();
}
inline void check(Status&& s) {
    if (!s.ok()) raise(s.error());
}
inline void check(const Status& s) {
    if (!s.ok()) raise(s.error());
}

// The module's fault exception type (a BaseException subclass, not a module attribute).
PyObject* fault_type();
// Sets the fault exception with msg and writes msg to standard error.
void set_fault(const std::string& msg);

// Lets the interpreter lock go for a call's work; returns what take_back_gil needs.
PyThreadState* let_go_gil() noexcept;
// Takes the interpreter lock back for `state`. A thread that finds the interpreter finalising (a daemon
// thread still in a call at exit) would be ended by the interpreter with a forced unwind through our
// frames, which C++ answers with abort, losing the script's exit status and unflushed files. Such a
// thread instead waits here, without the lock, until the process ends.
void take_back_gil(PyThreadState* state) noexcept;

// Releases the interpreter lock for its scope. Touch no Python object inside.
class ReleaseGil {
public:
    ReleaseGil() : state_(let_go_gil()) {}
    ~ReleaseGil() { take_back_gil(state_); }
    // Runs `f` with the lock taken back for a moment (e.g. to let a Ctrl-C reach Python), then lets go again.
    template <class F>
    auto with_gil(F&& f)
    {
        take_back_gil(state_);
        struct Again {
            PyThreadState*& state;
            ~Again() { state = let_go_gil(); }
        } again{state_};
        return f();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------- parameters and function specs

enum class Default { None, Optional, Plain };

struct Param {
    const char* name;
    Default dflt = Default::None;
    Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
    Param(const char* n, Default d) : name(n), dflt(d) {}
};
// Optional default: absent or None gives the default.
inline Param opt(const char* n) { return {n, Default::Optional}; }
// Plain default: only omission gives the default; None goes through conversion (and fails there).
inline Param dflt(const char* n) { return {n, Default::Plain}; }

class Args;
using Body = Object (*)(Args&);
using NoArgsBody = Object (*)();

struct FunctionSpec {
    const char* name;
    const char* description;
    std::vector<Param> params;
    Body body = nullptr;
    NoArgsBody noargs_body = nullptr;
    PyCFunction entry = nullptr;  // the interpreter-facing entry point
    bool noargs = false;
};

// Records a spec under its name (used by the QV_FUNCTION macros at static-initialisation time).
struct Registrar {
    explicit Registrar(const FunctionSpec* spec);
};

// Entry points' shared work: bind, guard, convert back.
PyObject* invoke(const FunctionSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames);
PyObject* invoke_noargs(const FunctionSpec& spec);

// "name(p1, p2=...)\n--\n\n" + description.
std::string make_docstring(const FunctionSpec& spec);

// ---------------------------------------------------------------- arrays

enum class Contig { Any, Required };

// Whether NumPy's C API is usable; imports it when numpy is loaded (or when `force`).
bool numpy_ready(bool force);

namespace detail {
struct ArrayInfo {
    const void* data = nullptr;
    int ndim = 0;
    std::ptrdiff_t shape[8] = {};
    std::ptrdiff_t strides[8] = {};  // in elements
};
// Checks kind/itemsize/ndim/contiguity of obj; fills info; sets TypeError and throws on mismatch.
Object take_array(PyObject* obj, char kind, int itemsize, const char* dtype_name, int ndim, Contig contig,
                  ArrayInfo& info);
Object make_array(int typenum_kind, int itemsize, void* holder, void (*free_holder)(void*), void* data,
                  const std::ptrdiff_t* dims, int nd);
}  // namespace detail

template <class T>
struct DTypeOf;
template <> struct DTypeOf<double> { static constexpr char kind = 'f'; static constexpr const char* name = "float64"; };
template <> struct DTypeOf<float> { static constexpr char kind = 'f'; static constexpr const char* name = "float32"; };
template <> struct DTypeOf<int64_t> { static constexpr char kind = 'i'; static constexpr const char* name = "int64"; };
template <> struct DTypeOf<int32_t> { static constexpr char kind = 'i'; static constexpr const char* name = "int32"; };
template <> struct DTypeOf<int16_t> { static constexpr char kind = 'i'; static constexpr const char* name = "int16"; };
template <> struct DTypeOf<int8_t> { static constexpr char kind = 'i'; static constexpr const char* name = "int8"; };
template <> struct DTypeOf<uint64_t> { static constexpr char kind = 'u'; static constexpr const char* name = "uint64"; };
template <> struct DTypeOf<uint32_t> { static constexpr char kind = 'u'; static constexpr const char* name = "uint32"; };
template <> struct DTypeOf<uint16_t> { static constexpr char kind = 'u'; static constexpr const char* name = "uint16"; };
template <> struct DTypeOf<uint8_t> { static constexpr char kind = 'u'; static constexpr const char* name = "uint8"; };
template <> struct DTypeOf<bool> { static constexpr char kind = 'b'; static constexpr const char* name = "bool"; };

// A read-only view of a NumPy array held for the duration of a call.
template <class T>
class Array {
public:
    Array(Object ref, const detail::ArrayInfo& info) : ref_(std::move(ref)), info_(info) {}

    const T* data() const { return static_cast<const T*>(info_.data); }
    int ndim() const { return info_.ndim; }
    size_t shape(int k) const { return static_cast<size_t>(info_.shape[k]); }
    std::ptrdiff_t stride(int k) const { return info_.strides[k]; }
    size_t size() const {
        size_t n = 1;
        for (int k = 0; k < info_.ndim; ++k) n *= shape(k);
        return n;
    }
    View1<T> view1() const { return {data(), shape(0), stride(0)}; }
    View2<T> view2() const { return {data(), shape(0), shape(1), stride(0), stride(1)}; }
    View3<T> view3() const { return {data(), shape(0), shape(1), shape(2), stride(0), stride(1), stride(2)}; }
    PyObject* object() const { return ref_.get(); }

private:
    Object ref_;
    detail::ArrayInfo info_;
};

// A NumPy array that takes over `buf` without copying. Product of dims must equal buf.size().
template <class T, class A>
Object array(std::vector<T, A>&& buf, std::initializer_list<std::ptrdiff_t> dims) {
    static_assert(!std::is_same_v<T, bool>, "use uint8_t storage for boolean results");
    std::ptrdiff_t d[8];
    int nd = 0;
    size_t total = 1;
    for (auto x : dims) {
        if (nd == 8 || x < 0) throw std::logic_error("bad result array shape");
        d[nd++] = x;
        total *= static_cast<size_t>(x);
    }
    if (total != buf.size()) throw std::logic_error("result array shape does not match its buffer");
    auto* holder = new std::vector<T, A>(std::move(buf));
    return detail::make_array(
        DTypeOf<T>::kind, static_cast<int>(sizeof(T)), holder,
        [](void* p) { delete static_cast<std::vector<T, A>*>(p); }, holder->data(), d, nd);
}
template <class T, class A>
Object array(std::vector<T, A>&& buf) {
    auto n = static_cast<std::ptrdiff_t>(buf.size());
    return array(std::move(buf), {n});
}

// ---------------------------------------------------------------- result conversion

Object none();
Object from(bool v);
Object from(int v);
Object from(long v);
Object from(long long v);
Object from(unsigned v);
Object from(unsigned long v);
Object from(unsigned long long v);
Object from(double v);
Object from(float v);
Object from(const std::string& v);
Object from(std::string_view v);
Object from(const char* v);
inline Object from(Object o) { return o; }
template <class T>
Object from(const std::optional<T>& v) {
    return v ? from(*v) : none();
}
Object list_of(std::vector<Object>&& items);
Object tuple_of(std::vector<Object>&& items);
template <class T>
Object from(const std::vector<T>& v) {
    std::vector<Object> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(from(x));
    return list_of(std::move(items));
}
template <class... Ts>
Object tuple(Ts&&... xs) {
    std::vector<Object> items;
    items.reserve(sizeof...(Ts));
    (items.push_back(from(std::forward<Ts>(xs))), ...);
    return tuple_of(std::move(items));
}
template <class... Ts>
Object list(Ts&&... xs) {
    std::vector<Object> items;
    items.reserve(sizeof...(Ts));
    (items.push_back(from(std::forward<Ts>(xs))), ...);
    return list_of(std::move(items));
}

class Dict {
public:
    Dict();
    template <class T>
    Dict& set(const char* key, T&& value) {
        set_object(key, from(std::forward<T>(value)));
        return *this;
    }
    void set_object(const char* key, Object value);
    Object obj() && { return std::move(d_); }
    PyObject* get() const { return d_.get(); }

private:
    Object d_;
};

// ---------------------------------------------------------------- argument conversion

template <class T>
struct Converter;  // static T convert(PyObject*) — sets a Python error and throws on failure

template <> struct Converter<bool> { static bool convert(PyObject* o); };
template <> struct Converter<int64_t> { static int64_t convert(PyObject* o); };
template <> struct Converter<int32_t> { static int32_t convert(PyObject* o); };
template <> struct Converter<uint64_t> { static uint64_t convert(PyObject* o); };
template <> struct Converter<uint32_t> { static uint32_t convert(PyObject* o); };
template <> struct Converter<double> { static double convert(PyObject* o); };
template <> struct Converter<float> { static float convert(PyObject* o); };
template <> struct Converter<std::string> { static std::string convert(PyObject* o); };
// A file-system path: a str without NUL bytes (a NUL would silently cut the name, so it is refused with
// ValueError "embedded null byte" as Python's open does). Every path argument is converted here.
struct Path {
    std::string text;
};
template <> struct Converter<Path> { static Path convert(PyObject* o); };
// A list of paths, each refused like Path.
struct PathList {
    std::vector<std::string> items;
};
template <> struct Converter<PathList> { static PathList convert(PyObject* o); };
template <> struct Converter<std::vector<double>> { static std::vector<double> convert(PyObject* o); };
template <> struct Converter<std::vector<float>> { static std::vector<float> convert(PyObject* o); };
template <> struct Converter<std::vector<int64_t>> { static std::vector<int64_t> convert(PyObject* o); };
template <> struct Converter<std::vector<int32_t>> { static std::vector<int32_t> convert(PyObject* o); };
template <> struct Converter<std::vector<uint64_t>> { static std::vector<uint64_t> convert(PyObject* o); };
template <> struct Converter<std::vector<bool>> { static std::vector<bool> convert(PyObject* o); };
template <> struct Converter<std::vector<std::string>> { static std::vector<std::string> convert(PyObject* o); };
template <> struct Converter<std::vector<std::vector<double>>> {
    static std::vector<std::vector<double>> convert(PyObject* o);
};
template <> struct Converter<std::vector<std::vector<int64_t>>> {
    static std::vector<std::vector<int64_t>> convert(PyObject* o);
};

// Iterates a sequence argument (str refused), calling f(item) for each item. The item is held by its own
// reference during f, and a sequence that changes size meanwhile (f may run Python code) is a RuntimeError.
void for_each_item(PyObject* seq, void (*f)(PyObject* item, void* ctx), void* ctx);
template <class F>
void for_each_item(PyObject* seq, F&& f) {
    for_each_item(
        seq, [](PyObject* item, void* ctx) { (*static_cast<std::remove_reference_t<F>*>(ctx))(item); }, &f);
}

// The bound arguments of one call.
class Args {
public:
    Args(const FunctionSpec& spec, PyObject* self, PyObject** slots) : spec_(spec), self_(self), slots_(slots) {}

    size_t count() const { return spec_.params.size(); }
    const char* name(size_t i) const { return spec_.params.at(i).name; }
    PyObject* self() const { return self_; }

    // Passed at all (possibly None).
    bool given(size_t i) const { return slot(i) != nullptr; }
    // Passed, and for an optional parameter not None.
    bool has(size_t i) const {
        PyObject* o = slot(i);
        if (o == nullptr) return false;
        return !(o == Py_None && spec_.params[i].dflt == Default::Optional);
    }
    // Borrowed argument object; NULL when absent.
    PyObject* obj(size_t i) const { return slot(i); }

    template <class T>
    T get(size_t i) const {
        PyObject* o = required_slot(i);
        return with_prefix(i, [&] { return Converter<T>::convert(o); });
    }
    template <class T>
    T get_or(size_t i, T fallback) const {
        return has(i) ? get<T>(i) : std::move(fallback);
    }
    template <class T>
    std::optional<T> get_opt(size_t i) const {
        if (!has(i)) return std::nullopt;
        return get<T>(i);
    }
    template <class T>
    Array<T> array(size_t i, int ndim, Contig contig = Contig::Any) const {
        PyObject* o = required_slot(i);
        detail::ArrayInfo info;
        Object ref = with_prefix(i, [&] {
            return detail::take_array(o, DTypeOf<T>::kind, static_cast<int>(sizeof(T)), DTypeOf<T>::name, ndim,
                                      contig, info);
        });
        return Array<T>(std::move(ref), info);
    }
    template <class T>
    std::optional<Array<T>> array_opt(size_t i, int ndim, Contig contig = Contig::Any) const {
        if (!has(i)) return std::nullopt;
        return array<T>(i, ndim, contig);
    }

    // Runs a conversion of parameter i: an exact TypeError gets the "argument 'name': " prefix.
    template <class F>
    auto with_prefix(size_t i, F&& f) const -> decltype(f()) {
        try {
            return f();
        } catch (const PyErrorSet&) {
            prefix_error(name(i));
            throw;
        }
    }

private:
    PyObject* slot(size_t i) const { return i < count() ? slots_[i] : nullptr; }
    PyObject* required_slot(size_t i) const;
    static void prefix_error(const char* param);

    const FunctionSpec& spec_;
    PyObject* self_;
    PyObject** slots_;
};

}  // namespace qv::py

// ---------------------------------------------------------------- definition macros

#define QV_FUNCTION(NAME, DESCRIPTION, ...)                                                                    \
    static ::qv::py::Object qv_body_##NAME(::qv::py::Args& args);                                             \
    static PyObject* qv_entry_##NAME(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);                     \
    static const ::qv::py::FunctionSpec qv_spec_##NAME{                                                       \
        #NAME, DESCRIPTION, {__VA_ARGS__}, &qv_body_##NAME, nullptr,                                          \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&qv_entry_##NAME)), false};                \
    static PyObject* qv_entry_##NAME(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {        \
        return ::qv::py::invoke(qv_spec_##NAME, self, a, n, kw);                                              \
    }                                                                                                         \
    static const ::qv::py::Registrar qv_registrar_##NAME{&qv_spec_##NAME};                                    \
    static ::qv::py::Object qv_body_##NAME([[maybe_unused]] ::qv::py::Args& args)

#define QV_FUNCTION_NOARGS(NAME, DESCRIPTION)                                                                  \
    static ::qv::py::Object qv_body_##NAME();                                                                 \
    static PyObject* qv_entry_##NAME(PyObject*, PyObject*);                                                   \
    static const ::qv::py::FunctionSpec qv_spec_##NAME{#NAME, DESCRIPTION, {}, nullptr, &qv_body_##NAME,     \
                                                       &qv_entry_##NAME, true};                               \
    static PyObject* qv_entry_##NAME(PyObject*, PyObject*) { return ::qv::py::invoke_noargs(qv_spec_##NAME); } \
    static const ::qv::py::Registrar qv_registrar_##NAME{&qv_spec_##NAME};                                    \
    static ::qv::py::Object qv_body_##NAME()
