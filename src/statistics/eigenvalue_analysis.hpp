// Spectra of the pairwise difference matrices of the columns of a 237-row matrix (for example a day of
// minute bars, one column per stock).
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::statistics {

inline constexpr size_t kEigenRows = 237;

enum class DifferenceFill { Direct, UpperMirrored };

// Result: row-major 237 x n; column j holds the eigenvalue moduli of column j's difference matrix,
// largest first, or 237 NaN when the column holds NaN or infinity, is constant, or does not converge.
Result<std::vector<double>> eigenvalue_analysis(const View2<double>& matrix, DifferenceFill fill);

inline Result<std::vector<double>> matrix_eigenvalue_analysis(const View2<double>& matrix) {
    return eigenvalue_analysis(matrix, DifferenceFill::Direct);
}
inline Result<std::vector<double>> matrix_eigenvalue_analysis_optimized(const View2<double>& matrix) {
    return eigenvalue_analysis(matrix, DifferenceFill::UpperMirrored);
}

// Spectrum of one column (m values) into out (m values); false for the failure value.
bool difference_spectrum(const double* column, size_t m, DifferenceFill fill, std::vector<double>& out);

}  // namespace qv::statistics
