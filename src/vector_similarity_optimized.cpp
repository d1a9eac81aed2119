/*
 * Checks three coordinate arrays and fills symmetric n×n matrices of pairwise norm products and
 * cosine similarities for the vectors (a1[i], a2[i], a3[i]). check_lengths must run first, because
 * similarity_matrices takes n from a1 alone and indexes a2 and a3 up to it.
 */
#include "vector_similarity_optimized.hpp"

#include <cmath>
#include <string>
#include "statistics/sizes.hpp"

namespace qv::vector_similarity {

namespace {
constexpr double kEps = 2.220446049250313e-16;  // a norm below this is a zero vector
}

Status check_lengths(const View1<double>& a1, const View1<double>& a2, const View1<double>& a3) {
    if (a2.size != a1.size || a3.size != a1.size)
        return value_error("输入数组长度不相等: arr1=" + std::to_string(a1.size) + ", arr2=" + std::to_string(a2.size) +
                           ", arr3=" + std::to_string(a3.size));
    // Once the lengths agree, {n, n} (the shape of the outputs) goes to statistics::check_doubles.
    return statistics::check_doubles({a1.size, a1.size});
}

void similarity_matrices(const View1<double>& a1, const View1<double>& a2, const View1<double>& a3,
                         double* p, double* c) {
    const size_t n = a1.size;
    std::vector<double> norm(n);
    for (size_t i = 0; i < n; ++i) norm[i] = std::sqrt((a1[i] * a1[i] + a2[i] * a2[i]) + a3[i] * a3[i]);
    for (size_t i = 0; i < n; ++i) {
        // Starting j at i computes each pair once and mirrors it; the diagonal is written once.
        for (size_t j = i; j < n; ++j) {
            double prod = norm[i] * norm[j];
            if (p) p[i * n + j] = p[j * n + i] = prod;
            if (c) {
                double v = 0.0;
                // A vector whose norm is below kEps scores 0 against every vector, itself
                // included. For example, (3,4,0) with itself gives prod 25 and dot 25, so 1;
                // (1,0,0) with (0,2,0) gives prod 2 and dot 0, so 0.
                if (!(norm[i] < kEps || norm[j] < kEps)) v = ((a2[i] * a2[j] + a1[i] * a1[j]) + a3[i] * a3[j]) / prod;
                c[i * n + j] = c[j * n + i] = v;
            }
        }
    }
}

}  // namespace qv::vector_similarity
