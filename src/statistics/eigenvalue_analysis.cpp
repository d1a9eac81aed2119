/*
 * For each column of a 237-row matrix, builds the difference matrix d[i][j] = c[i] - c[j]. It
 * takes that matrix's eigenvalue moduli, sorts them in descending order and writes them back into
 * that column. Columns run in parallel on the fixed private pool. A column with a non-finite
 * value, with all values equal, or whose eigenvalues do not converge or come out non-finite keeps
 * its NaN fill.
 */
#include "statistics/eigenvalue_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "statistics/eigen_support.hpp"
#include "statistics/sizes.hpp"

namespace qv::statistics {

// A false return leaves the caller's column as NaN.
bool difference_spectrum(const double* c, size_t m, DifferenceFill fill, std::vector<double>& out) {
    bool all_equal = true;
    for (size_t i = 0; i < m; ++i) {
        if (!std::isfinite(c[i])) return false;
        all_equal = all_equal && c[i] == c[0];
    }
    // A constant column would give an all-zero spectrum; it is reported as false, so that column
    // stays NaN and not zeros.
    if (all_equal) return false;  // a zero matrix
    // One matrix per call: 237 × 237 = 56169 doubles.
    std::vector<double> d(m * m);
    if (fill == DifferenceFill::Direct) {
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < m; ++j) d[i * m + j] = c[i] - c[j];
    } else {
        // x - y equals -(y - x) exactly, so the mirrored fill gives the same matrix.
        for (size_t i = 0; i < m; ++i) {
            d[i * m + i] = 0.0;
            for (size_t j = i + 1; j < m; ++j) {
                double v = c[i] - c[j];
                d[i * m + j] = v;
                d[j * m + i] = -v;
            }
        }
    }
    std::vector<std::complex<double>> ev;
    if (!eigen::real_schur_eigenvalues(d.data(), m, ev)) return false;
    out.resize(m);
    for (size_t i = 0; i < m; ++i) {
        // The modulus of each complex eigenvalue.
        out[i] = std::hypot(ev[i].real(), ev[i].imag());
        if (!std::isfinite(out[i])) return false;
    }
    // stable_sort keeps equal moduli in the solver's order.
    std::stable_sort(out.begin(), out.end(), [](double a, double b) { return a > b; });
    return true;
}

Result<std::vector<double>> eigenvalue_analysis(const View2<double>& matrix, DifferenceFill fill) {
    const size_t m = kEigenRows;
    if (matrix.rows != m)
        return value_error("输入矩阵必须有237行，但得到了" + std::to_string(matrix.rows) + "行");
    QV_TRY_STATUS(check_doubles({m, matrix.cols}));
    QV_ASSIGN_OR_RETURN(auto arena, eigen::fixed_private_pool());
    const size_t n = matrix.cols;
    // Column-major owned copy: each worker reads one contiguous column.
    std::vector<double> cols(m * n);
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < m; ++i) cols[j * m + i] = matrix(i, j);
    // The NaN fill is the result for any column that difference_spectrum rejects.
    std::vector<double> out(m * n, std::numeric_limits<double>::quiet_NaN());
    arena.parallel_for(0, n, [&](size_t j) {
        std::vector<double> spectrum;
        if (!difference_spectrum(cols.data() + j * m, m, fill, spectrum)) return;
        // Each task writes only its own column j of out, so no lock is needed.
        for (size_t i = 0; i < m; ++i) out[i * n + j] = spectrum[i];
    });
    return out;
}

}  // namespace qv::statistics
