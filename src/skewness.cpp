/*
 * Computes the population skewness of each lane (i, j) of a strided 3-D array for i, j < n,
 * writing an n x n row-major matrix. Each lane is read in two passes: first the mean, then the
 * second and third central moments.
 */
#include "skewness.hpp"

#include <cmath>
#include <string>

namespace qv::skewness {

double lane_skew(const double* lane, std::size_t m, std::ptrdiff_t stride)
{
    const double md = static_cast<double>(m);
    double sum = 0.0;
    for (std::size_t t = 0; t < m; ++t) sum += lane[static_cast<std::ptrdiff_t>(t) * stride];
    const double mean = sum / md;
    double s2 = 0.0, s3 = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
        const double d = lane[static_cast<std::ptrdiff_t>(t) * stride] - mean;
        s2 += d * d;
        s3 += d * (d * d);
    }
    const double sigma = std::sqrt(s2 / md);
    // Written as a negated comparison so a NaN sigma also gives 0. An empty lane gives 0/0, so it
    // returns 0 too. For 0, 0, 3 the mean is 1, s2 = 6 and s3 = 6, so the result is 2 / (2·√2) ≈
    // 0.707. For 1, 2, 3 it is 0.
    if (!(sigma > kMinStd)) return 0.0;  // also NaN: a lane with NaN or infinity
    return (s3 / md) / (sigma * (sigma * sigma));
}

qv::Result<std::vector<double>> skew_numba(const View3& a)
{
    const std::size_t n = a.shape[0];
    // Only lanes with j < n are read, so p must be at least n. Lanes with j ≥ n are ignored.
    if (a.shape[1] < n)
        return qv::value_error("第二维长度(" + std::to_string(a.shape[1]) + ")不能小于第一维长度(" +
                               std::to_string(n) + ")");
    std::vector<double> out(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double* lane = a.data + static_cast<std::ptrdiff_t>(i) * a.stride[0] +
                                 static_cast<std::ptrdiff_t>(j) * a.stride[1];
            out[i * n + j] = lane_skew(lane, a.shape[2], a.stride[2]);
        }
    return out;
}

}  // namespace qv::skewness
