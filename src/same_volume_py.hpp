// Argument intake shared by the wrappers of the same-volume statistics and records.
#pragma once

#include <span>

#include "binding/binding.hpp"

namespace qv::same_volume_py {

inline constexpr const char* kNotContiguous = "The given array is not contiguous";

// Arrays read as flat blocks: after every argument has converted, the first non-contiguous one (in
// parameter order) is refused.
template <class... A>
void require_contiguous(const A&... arrays)
{
    auto test = [](const auto& a) {
        if (a.shape(0) > 1 && a.stride(0) != 1) qv::py::raise_type_error(kNotContiguous);
    };
    (test(arrays), ...);
}

template <class T>
std::span<const T> flat(const qv::py::Array<T>& a)
{
    return {a.data(), a.shape(0)};
}

// A (rows, cols) float64 matrix; no rows at all gives the shape (0, 0).
inline qv::py::Object matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols)
{
    if (rows == 0) return qv::py::array(std::vector<double>{}, {0, 0});
    return qv::py::array(std::move(values), {static_cast<std::ptrdiff_t>(rows), static_cast<std::ptrdiff_t>(cols)});
}

}  // namespace qv::same_volume_py
