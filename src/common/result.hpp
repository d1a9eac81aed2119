// Errors travel as values through native code; only the Python wrappers turn them into exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

enum class ErrorKind {
    Value,         // ValueError: invalid values, shapes, option names, corrupt files
    Type,          // TypeError
    Runtime,       // RuntimeError: pools, time limits, run-time failures
    IO,            // OSError ("IOError") with "what: cause" text
    FileNotFound,  // FileNotFoundError
    OS,            // OSError subclass chosen by os_errno
    Overflow,      // OverflowError
    Memory,        // MemoryError
    Fault,         // broken invariant: the module's fault exception
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;
    int os_errno = 0;  // only for ErrorKind::OS
};

inline Error value_error(std::string m) { return {ErrorKind::Value, std::move(m)}; }
inline Error type_error(std::string m) { return {ErrorKind::Type, std::move(m)}; }
inline Error runtime_error(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
inline Error io_error(std::string m) { return {ErrorKind::IO, std::move(m)}; }
inline Error file_not_found(std::string m) { return {ErrorKind::FileNotFound, std::move(m)}; }
inline Error os_error(int err, std::string m) { return {ErrorKind::OS, std::move(m), err}; }
inline Error overflow_error(std::string m) { return {ErrorKind::Overflow, std::move(m)}; }
inline Error memory_error(std::string m) { return {ErrorKind::Memory, std::move(m)}; }
inline Error fault(std::string m) { return {ErrorKind::Fault, std::move(m)}; }

// A value or an Error. Implicitly constructible from either, so `return value_error("...")` and
// `return result_value;` both work.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const noexcept { return !err_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return *err_; }
    Error&& error() && { return std::move(*err_); }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace qv

// Propagate an Error from an expression yielding Result<T> (or Status) to the enclosing function.
#define QV_TRY_STATUS(expr)                                        \
    do {                                                           \
        auto&& qv_try_status_ = (expr);                            \
        if (!qv_try_status_.ok()) return std::move(qv_try_status_).error(); \
    } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
// `QV_ASSIGN_OR_RETURN(auto x, make_x());`
#define QV_ASSIGN_OR_RETURN(decl, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_res_, __LINE__), decl, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
