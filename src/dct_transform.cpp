/*
 * Computes the first k unnormalised DCT-II coefficients directly, one cosine per term, for a flat
 * series and for each column of a matrix. Both public entry points that return a Result allocate
 * through try_vector and share first_k_into for the summation.
 */
#include "dct_transform.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/alloc.hpp"

namespace qv::dct_transform {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr const char* kResultBuffer = "DCT 结果数组";

// The k coefficients of x into out[0 .. k).
void first_k_into(const double* x, std::size_t n, std::size_t k, double* out)
{
    // With n = 0 nothing is written, so out keeps its prior contents.
    if (n == 0) return;  // out is zero-initialised
    const double big_n = static_cast<double>(n);
    for (std::size_t i = 0; i < k; ++i) {
        const double di = static_cast<double>(i);
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(x[j])) continue;
            // Example: n = 4, i = 1, j = 0 gives t = 0.5·π/4 = π/8; i = 0 gives t = 0, so
            // coefficient 0 is the sum of the finite values.
            const double t = (static_cast<double>(j) + 0.5) * kPi * di / big_n;
            s += x[j] * std::cos(t);
        }
        out[i] = s;
    }
}

}  // namespace

std::vector<double> dct_first_k(const double* x, std::size_t n, std::size_t k)
{
    std::vector<double> out(k, 0.0);
    first_k_into(x, n, k, out.data());
    return out;
}

qv::Result<std::vector<double>> dct_1d(const std::vector<double>& flat, std::size_t k)
{
    QV_ASSIGN_OR_RETURN(std::vector<double> out, qv::try_vector<double>(kResultBuffer, k));
    first_k_into(flat.data(), flat.size(), k, out.data());
    return out;
}

qv::Result<std::vector<double>> dct_2d(qv::View2<double> a, std::size_t k)
{
    const std::size_t n = a.rows, m = a.cols;
    // k·m is formed in 128 bits so a product above UINT64_MAX is reported as an allocation error
    // instead of wrapping.
    const unsigned __int128 cells = static_cast<unsigned __int128>(k) * m;
    if (cells > UINT64_MAX) return qv::allocation_error(std::string(kResultBuffer) + " (k × m)", k, 8 * m);
    QV_ASSIGN_OR_RETURN(std::vector<double> out, qv::try_vector<double>(kResultBuffer, k * m));
    if (m == 0) return out;
    QV_ASSIGN_OR_RETURN(std::vector<double> coef, qv::try_vector<double>("DCT 列系数缓冲区", k));
    std::vector<double> col(n);
    for (std::size_t c = 0; c < m; ++c) {
        // Each column is copied into a contiguous buffer, transformed, and scattered into column c
        // of the (k, m) row-major result.
        for (std::size_t r = 0; r < n; ++r) col[r] = a(r, c);
        first_k_into(col.data(), n, k, coef.data());
        for (std::size_t i = 0; i < k; ++i) out[i * m + c] = coef[i];
    }
    return out;
}

}  // namespace qv::dct_transform
