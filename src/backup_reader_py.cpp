/*
 * Turns backup reader results into Python objects. Integer, double and string vectors become NumPy
 * arrays, and an empty one becomes an empty float64 array. Legacy rows become a dict whose factors
 * are reshaped by the first row's factor count. A BackupResults becomes None, the matrix or that
 * dict according to its kind. Optional Python sequences become the date and code filter sets.
 */
#include "backup_reader_py.hpp"

#include "binding/numpy_api.hpp"

namespace py = qv::py;

namespace qv::backup_py {

namespace {

py::Object empty_float64() { return py::array(std::vector<double>{}); }

// Code points of valid UTF-8 text, written to `out` (nullptr: only counted).
size_t utf8_to_ucs4(const std::string& s, uint32_t* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0, k = 0;
    while (i < n) {
        unsigned char b = p[i];
        // The lead byte fixes the sequence length, and each continuation byte adds six bits. For
        // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (out) {
            uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            // `i + j < n` stops reading at a sequence cut short by the end of the string.
            for (size_t j = 1; j < len && i + j < n; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
            out[k] = cp;
        }
        ++k;
        i += len;
    }
    return k;
}

}  // namespace

py::Object int64_array(std::vector<int64_t>&& v)
{
    if (v.empty()) return empty_float64();
    return py::array(std::move(v));
}

py::Object float64_array(std::vector<double>&& v)
{
    if (v.empty()) return empty_float64();
    return py::array(std::move(v));
}

py::Object strings_array(const std::vector<std::string>& v)
{
    if (v.empty()) return empty_float64();
    py::numpy_ready(true);
    // The width is in code points, at least 1. Each element takes 4 bytes per code point, so a
    // longest code of 3 characters gives 12-byte elements.
    size_t width = 1;
    for (const auto& s : v) width = std::max(width, utf8_to_ucs4(s, nullptr));
    PyArray_Descr* descr = PyArray_DescrNewFromType(NPY_UNICODE);
    if (descr == nullptr) py::throw_error_set();
    PyDataType_SET_ELSIZE(descr, static_cast<npy_intp>(width * 4));
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    // The array is zero-filled, so shorter codes are padded with zero code points, which NumPy
    // drops when reading Unicode elements.
    py::Object arr = py::Object::steal(PyArray_Zeros(1, dims, descr, 0));  // steals descr
    auto* data = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (size_t i = 0; i < v.size(); ++i) utf8_to_ucs4(v[i], data + i * width);
    return arr;
}

py::Object reshape(const py::Object& arr, int64_t rows, int64_t cols)
{
    return py::Object::steal(PyObject_CallMethod(arr.get(), "reshape", "(LL)", static_cast<long long>(rows),
                                                 static_cast<long long>(cols)));
}

py::Object legacy_rows_to_python(backup_reader::LegacyRows&& rows)
{
    const size_t R = rows.size();
    // Every row is reshaped using the first row's count. For example, 3 rows with f1 = 4 need 12
    // values for shape (3, 4), and any other total makes reshape raise.
    const uint64_t f1 = R ? rows.factor_counts[0] : 0;
    py::Dict d;
    d.set("date", int64_array(std::move(rows.dates)));
    d.set("code", strings_array(rows.codes));
    d.set("timestamp", int64_array(std::move(rows.timestamps)));
    // The floats are widened to double, and the float storage is freed before the array is built.
    std::vector<double> f(rows.factors.begin(), rows.factors.end());
    std::vector<float>().swap(rows.factors);
    py::Object factors = float64_array(std::move(f));
    // With no rows or a zero first count, the factors stay flat.
    if (f1 != 0) factors = reshape(factors, static_cast<int64_t>(R), static_cast<int64_t>(f1));
    d.set("factors", std::move(factors));
    return std::move(d).obj();
}

py::Object backup_results_to_python(backup_reader::BackupResults&& r)
{
    using Kind = backup_reader::BackupResults::Kind;
    switch (r.kind) {
    case Kind::Missing: return py::none();
    case Kind::Legacy: return legacy_rows_to_python(std::move(r.legacy));
    case Kind::Matrix: break;
    }
    auto& m = r.matrix;
    // NumPy takes over the moved buffer, so the matrix is not copied.
    return owned_array(std::move(m.values), {static_cast<std::ptrdiff_t>(m.rows), static_cast<std::ptrdiff_t>(m.cols)});
}

std::optional<backup_reader::DateSet> date_set_arg(py::Args& args, size_t i)
{
    auto v = args.get_opt<std::vector<int64_t>>(i);
    if (!v) return std::nullopt;
    // Duplicate dates collapse in the set.
    return backup_reader::DateSet(v->begin(), v->end());
}

std::optional<backup_reader::CodeSet> code_set_arg(py::Args& args, size_t i)
{
    auto v = args.get_opt<std::vector<std::string>>(i);
    if (!v) return std::nullopt;
    backup_reader::CodeSet s;
    // The strings are moved out of the argument vector rather than copied.
    for (auto& c : *v) s.insert(std::move(c));
    return s;
}

}  // namespace qv::backup_py
