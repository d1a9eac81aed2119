#include "dct_transform.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace qv::dct_transform {

namespace {

constexpr double kPi = 3.141592653589793;

// A result too large to allocate is a MemoryError, not a fault.
qv::Status check_size(std::size_t k, std::size_t m)
{
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    if (m != 0 && k > kMax / m)
        return qv::memory_error("无法分配结果数组: k=" + std::to_string(k) + " 过大");
    return qv::ok();
}

}  // namespace

std::vector<double> dct_first_k(const double* x, std::size_t n, std::size_t k)
{
    std::vector<double> out(k, 0.0);
    if (n == 0) return out;
    const double big_n = static_cast<double>(n);
    for (std::size_t i = 0; i < k; ++i) {
        const double di = static_cast<double>(i);
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(x[j])) continue;
            const double t = (static_cast<double>(j) + 0.5) * kPi * di / big_n;
            s += x[j] * std::cos(t);
        }
        out[i] = s;
    }
    return out;
}

qv::Result<std::vector<double>> dct_1d(const std::vector<double>& flat, std::size_t k)
{
    if (auto st = check_size(k, 1); !st) return st.error();
    return dct_first_k(flat.data(), flat.size(), k);
}

qv::Result<std::vector<double>> dct_2d(qv::View2<double> a, std::size_t k)
{
    const std::size_t n = a.rows, m = a.cols;
    if (auto st = check_size(k, m); !st) return st.error();
    std::vector<double> out(k * m, 0.0);
    std::vector<double> col(n);
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t r = 0; r < n; ++r) col[r] = a(r, c);
        const std::vector<double> coef = dct_first_k(col.data(), n, k);
        for (std::size_t i = 0; i < k; ++i) out[i * m + c] = coef[i];
    }
    return out;
}

}  // namespace qv::dct_transform
