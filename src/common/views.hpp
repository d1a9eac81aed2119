// Python-free read-only views over caller memory (NumPy arrays arrive as these). Strides are in elements.
#pragma once

#include <cstddef>
#include <span>

namespace qv {

// Element i is at data + i * stride; the signed stride allows reversed or zero-stride views, and
// operator[] does no bounds check.
template <class T>
struct View1 {
    const T* data = nullptr;
    size_t size = 0;
    std::ptrdiff_t stride = 1;

    const T& operator[](size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
    bool empty() const { return size == 0; }
    // A view of zero or one element counts as contiguous whatever its stride.
    bool contiguous() const { return stride == 1 || size <= 1; }
    // Only valid when contiguous().
    std::span<const T> span() const { return {data, size}; }
    static View1 of(std::span<const T> s) { return {s.data(), s.size(), 1}; }
};

template <class T>
struct View2 {
    const T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    const T& operator()(size_t i, size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    // row and col return View1 aliases into the same memory, stepping by col_stride or row_stride.
    View1<T> row(size_t i) const { return {data + static_cast<std::ptrdiff_t>(i) * row_stride, cols, col_stride}; }
    View1<T> col(size_t j) const { return {data + static_cast<std::ptrdiff_t>(j) * col_stride, rows, row_stride}; }
    bool empty() const { return rows == 0 || cols == 0; }
    // Row-major layout with no gaps: a 3 x 4 view needs col_stride 1 and row_stride 4; a dimension
    // of size 1 or less ignores its stride.
    bool c_contiguous() const {
        return (cols <= 1 || col_stride == 1) && (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
    }
    // Row-major contiguous block over a caller's buffer.
    static View2 of(const T* p, size_t r, size_t c) {
        return {p, r, c, static_cast<std::ptrdiff_t>(c), 1};
    }
};

template <class T>
struct View3 {
    const T* data = nullptr;
    size_t d0 = 0, d1 = 0, d2 = 0;
    // The default s2 = 1 makes the last axis unit-stride; s0 and s1 start at 0 and must be set by
    // the caller.
    std::ptrdiff_t s0 = 0, s1 = 0, s2 = 1;

    const T& operator()(size_t i, size_t j, size_t k) const {
        return data[static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1 +
                    static_cast<std::ptrdiff_t>(k) * s2];
    }
};

}  // namespace qv
