/*
 * Exposes two Python functions over the same core. Each reads three float64 arrays through
 * coordinates, which checks their lengths, allocates n×n buffers and hands them to
 * similarity_matrices. The buffers are returned as (n, n) arrays, either as a (P, C) tuple or as C
 * alone.
 */
#include "binding/binding.hpp"
#include "vector_similarity_optimized.hpp"

namespace py = qv::py;

namespace {

struct Coordinates {
    py::Array<double> a1, a2, a3;
};

Coordinates coordinates(py::Args& args) {
    // The three positional arguments become a1, a2 and a3, in that order.
    Coordinates c{args.array<double>(0, 1), args.array<double>(1, 1), args.array<double>(2, 1)};
    // The length check runs before any caller reads shape(0) of a1 alone.
    py::check(qv::vector_similarity::check_lengths(c.a1.view1(), c.a2.view1(), c.a3.view1()));
    return c;
}

}  // namespace

QV_FUNCTION(vector_similarity_matrices,
            "n个三维向量 (arr1[i], arr2[i], arr3[i]) 两两之间的范数乘积矩阵与余弦相似度矩阵，返回 (P, C)。",
            "arr1", "arr2", "arr3")
{
    auto c = coordinates(args);
    // Taking n from a1 is enough, because the three lengths were just checked equal.
    const size_t n = c.a1.shape(0);
    std::vector<double> p(n * n, 0.0), cos(n * n, 0.0);
    qv::vector_similarity::similarity_matrices(c.a1.view1(), c.a2.view1(), c.a3.view1(), p.data(), cos.data());
    // The shape passed to py::array takes signed dimensions.
    const auto d = static_cast<std::ptrdiff_t>(n);
    return py::tuple(py::array(std::move(p), {d, d}), py::array(std::move(cos), {d, d}));
}

QV_FUNCTION(cosine_similarity_matrix, "n个三维向量两两之间的余弦相似度矩阵（零向量为0）。", "arr1", "arr2", "arr3")
{
    auto c = coordinates(args);
    const size_t n = c.a1.shape(0);
    std::vector<double> cos(n * n, 0.0);
    // A null norm-product pointer makes similarity_matrices skip that matrix.
    qv::vector_similarity::similarity_matrices(c.a1.view1(), c.a2.view1(), c.a3.view1(), nullptr, cos.data());
    const auto d = static_cast<std::ptrdiff_t>(n);
    return py::array(std::move(cos), {d, d});
}
