/*
 * Binds the word-proximity functions to Python. The scalar functions return a float, NaN when
 * word2 cannot be reached. The matrix functions return a k by k float64 array shaped from the
 * row-major vector. A missing tolerance argument is read as 0.
 */
#include "binding/binding.hpp"
#include "text/string_proximity.hpp"

namespace py = qv::py;
namespace sp = qv::text::string_proximity;

QV_FUNCTION(check_string_proximity,
            "把 word1 变成 word2 所需的最少操作数 (交换前四个位置中的两个字节，或在全词中互换两个 ASCII "
            "数字)，最多 6 步；不可达为 NaN。",
            "word1", "word2")
{
    // The arguments are copied into local strings before the call; the string views the measures
    // take point into these locals.
    const std::string a = args.get<std::string>(0);
    const std::string b = args.get<std::string>(1);
    return py::from(sp::check_string_proximity(a, b));
}

QV_FUNCTION(check_string_proximity_matrix,
            "词表中所有词对的 check_string_proximity，返回 (k, k) float64 数组，对角线为 0。", "words")
{
    const auto words = args.get<std::vector<std::string>>(0);
    // The word count is converted to ptrdiff_t so it can serve as both dimensions of the array
    // shape.
    const auto k = std::ptrdiff_t(words.size());
    return py::array(sp::check_string_proximity_matrix(words), {k, k});
}

QV_FUNCTION(check_string_proximity_with_tolerance,
            "带容忍度的词距：至多 tolerance 个位置不同时为 0，更多时估计为 ceil(m / 2)；tolerance 为 0 "
            "时与 check_string_proximity 相同。",
            "word1", "word2", py::dflt("tolerance"))
{
    const std::string a = args.get<std::string>(0);
    const std::string b = args.get<std::string>(1);
    // tolerance defaults to 0, which makes the result that of the exact search.
    const uint64_t tol = args.get_or<uint64_t>(2, 0);
    return py::from(sp::check_string_proximity_with_tolerance(a, b, tol));
}

QV_FUNCTION(check_string_proximity_matrix_with_tolerance,
            "词表中所有词对的带容忍度词距，返回 (k, k) float64 对称数组，相同词对只计算一次。",
            "words", py::dflt("tolerance"))
{
    const auto words = args.get<std::vector<std::string>>(0);
    const uint64_t tol = args.get_or<uint64_t>(1, 0);
    const auto k = std::ptrdiff_t(words.size());
    return py::array(sp::check_string_proximity_matrix_with_tolerance(words, tol), {k, k});
}
