// Python forms of the backup readers' results, shared by the backup queries and the
// task runner's final read. Include only from *_py.cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup_reader.hpp"
#include "binding/binding.hpp"

namespace qv::backup_py {

// NumPy arrays as `numpy.array(list)` would build them from the same Python values:
// an empty list gives float64 of shape (0,); text gives a Unicode array as wide as the
// longest code (at least 1).
qv::py::Object int64_array(std::vector<int64_t>&& v);
qv::py::Object float64_array(std::vector<double>&& v);
// Any contiguous buffer type, handed to NumPy without a copy.
template <class Vec>
qv::py::Object owned_array(Vec&& v, std::initializer_list<std::ptrdiff_t> dims);
qv::py::Object strings_array(const std::vector<std::string>& v);

// `arr.reshape(rows, cols)`, raising NumPy's own error when the sizes disagree.
qv::py::Object reshape(const qv::py::Object& arr, int64_t rows, int64_t cols);

// None, the float64 matrix (rows, n + 3), or the legacy dict {date, code, timestamp, factors}.
qv::py::Object backup_results_to_python(backup_reader::BackupResults&& r);
qv::py::Object legacy_rows_to_python(backup_reader::LegacyRows&& rows);

// Sets from optional Python sequences (None or absent: no set).
std::optional<backup_reader::DateSet> date_set_arg(qv::py::Args& args, size_t i);
std::optional<backup_reader::CodeSet> code_set_arg(qv::py::Args& args, size_t i);

template <class Vec>
qv::py::Object owned_array(Vec&& v, std::initializer_list<std::ptrdiff_t> dims)
{
    using T = typename std::decay_t<Vec>::value_type;
    std::ptrdiff_t d[8];
    int nd = 0;
    size_t total = 1;
    for (auto x : dims) {
        d[nd++] = x;
        total *= static_cast<size_t>(x);
    }
    if (total != v.size()) throw std::logic_error("result array shape does not match its buffer");
    auto* holder = new std::decay_t<Vec>(std::move(v));
    return qv::py::detail::make_array(
        qv::py::DTypeOf<T>::kind, static_cast<int>(sizeof(T)), holder,
        [](void* p) { delete static_cast<std::decay_t<Vec>*>(p); }, holder->data(), d, nd);
}

}  // namespace qv::backup_py
