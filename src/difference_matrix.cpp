/*
 * Builds the n by n row-major matrix whose entry at row i, column j is x[i] - x[j], after
 * check_size has rejected any n whose n·n doubles would overflow size_t. Both builders produce the
 * same values. One walks each row four columns per step, and the other walks 256 by 256 tiles,
 * filling each tile row by row.
 */
#include "difference_matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace qv::difference {

namespace {

constexpr size_t kTile = 256;

// n^2 doubles must fit in memory's address range before anything is allocated.
Status check_size(size_t n) {
    // Dividing the limit by sizeof(double) and then by n tests n·n·sizeof(double) without forming
    // the product. An n of 0 passes and yields an empty vector.
    if (n != 0 && n > std::numeric_limits<size_t>::max() / sizeof(double) / n)
        return memory_error("差值矩阵过大，无法分配 " + std::to_string(n) + "×" + std::to_string(n) + " 的结果");
    return ok();
}

}  // namespace

Result<std::vector<double>> difference_matrix(std::span<const double> x) {
    const size_t n = x.size();
    QV_TRY_STATUS(check_size(n));
    std::vector<double> out(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        double* row = out.data() + i * n;
        size_t j = 0;
        // For n = 10 this loop writes columns 0 to 7, and the tail loop writes columns 8 and 9.
        for (; j + 4 <= n; j += 4) {
            row[j] = xi - x[j];
            row[j + 1] = xi - x[j + 1];
            row[j + 2] = xi - x[j + 2];
            row[j + 3] = xi - x[j + 3];
        }
        for (; j < n; ++j) row[j] = xi - x[j];
    }
    return out;
}

Result<std::vector<double>> difference_matrix_memory_efficient(std::span<const double> x) {
    const size_t n = x.size();
    QV_TRY_STATUS(check_size(n));
    std::vector<double> out(n * n);
    for (size_t i0 = 0; i0 < n; i0 += kTile) {
        const size_t i1 = std::min(n, i0 + kTile);
        for (size_t j0 = 0; j0 < n; j0 += kTile) {
            const size_t j1 = std::min(n, j0 + kTile);
            for (size_t i = i0; i < i1; ++i) {
                const double xi = x[i];
                double* row = out.data() + i * n;
                for (size_t j = j0; j < j1; ++j) row[j] = xi - x[j];
            }
        }
    }
    return out;
}

}  // namespace qv::difference
