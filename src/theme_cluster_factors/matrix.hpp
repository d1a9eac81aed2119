// An owned row-major float64 matrix: the form every theme routine reads its day matrices in, after the
// wrapper has copied each (possibly strided) input array once.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::theme {

struct Matrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<double> v;  // rows x cols

    Matrix() = default;
    Matrix(size_t r, size_t c, double fill = 0.0) : rows(r), cols(c), v(r * c, fill) {}
    Matrix(size_t r, size_t c, std::vector<double> values) : rows(r), cols(c), v(std::move(values)) {}

    const double* row(size_t i) const { return v.data() + i * cols; }
    double* row(size_t i) { return v.data() + i * cols; }
    double operator()(size_t i, size_t j) const { return v[i * cols + j]; }
    std::span<const double> span() const { return v; }
};

}  // namespace qv::theme
