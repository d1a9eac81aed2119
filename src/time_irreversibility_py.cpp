/*
 * Exposes four time-irreversibility measures to Python. Each function reads a contiguous float64
 * array and an optional embedding size m, views the array as a span, and runs the matching ti
 * routine. py::check turns a failed result into a Python exception. The simple variants return one
 * float, while the detailed ones copy the result's scalars and move its vectors into arrays in a
 * dict.
 */
#include "binding/binding.hpp"
#include "time_irreversibility.hpp"

namespace py = qv::py;
namespace ti = qv::time_irreversibility;

namespace {

// The length comes from shape(0) and the elements are assumed to be adjacent, which is why every
// caller asks for a contiguous array. The span borrows the array's buffer, so it must not outlive
// the array.
std::span<const double> series(const py::Array<double>& a) { return {a.data(), a.shape(0)}; }

}  // namespace

QV_FUNCTION(time_irreversibility_static_simple,
            "时间不可逆性 - 静态版-简略版\n\n"
            "data: 输入序列 (一维 float64)。\nm: 嵌入维度(窗口大小), 默认 5。\n"
            "返回: 有序模式分布与其时间反转分布的差异 I_ord, 取值在 0 到 1 之间; 数据长度小于 m 时为 NaN。",
            "data", py::dflt("m"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    // Defaults to 5 when the caller passes no m.
    const auto m = args.get_or<uint64_t>(1, 5);
    return py::from(py::check(ti::static_simple(series(data), m)));
}

QV_FUNCTION(time_irreversibility_static_detailed,
            "时间不可逆性 - 静态版-详细版\n\n"
            "data: 输入序列 (一维 float64)。\nm: 嵌入维度(窗口大小), 默认 5。\n"
            "返回: 指标字典 (i_ord、排列熵、禁止模式、KL 散度、逐点不可逆性与模式频率等)。",
            "data", py::dflt("m"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    const auto m = args.get_or<uint64_t>(1, 5);
    auto d = py::check(ti::static_detailed(series(data), m));
    py::Dict out;
    // The vectors are moved out of d, which is not read again afterwards.
    out.set("i_ord", d.i_ord)
        .set("permutation_entropy", d.permutation_entropy)
        .set("normalized_permutation_entropy", d.normalized_permutation_entropy)
        .set("forbidden_count", static_cast<long long>(d.forbidden_count))
        .set("forbidden_ratio", d.forbidden_ratio)
        .set("kl_divergence", d.kl_divergence)
        .set("local_irreversibility", py::array(std::move(d.local)))
        .set("local_irreversibility_signed", py::array(std::move(d.local_signed)))
        .set("relative_bias", py::array(std::move(d.relative_bias)))
        .set("pattern_frequencies", py::array(std::move(d.pattern_frequencies)))
        .set("pattern_frequency_all", py::array(std::move(d.pattern_frequency_all)));
    return std::move(out).obj();
}

QV_FUNCTION(time_irreversibility_transfer_simple,
            "时间不可逆性 - 转移版-简略版\n\n"
            "data: 输入序列 (一维 float64)。\nm: 嵌入维度(窗口大小), 默认 5。\n"
            "返回: 有序模式马尔可夫链中正反方向概率流之差 I_trans; 数据长度小于 m 时为 NaN。",
            "data", py::dflt("m"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    const auto m = args.get_or<uint64_t>(1, 5);
    return py::from(py::check(ti::transfer_simple(series(data), m)));
}

QV_FUNCTION(time_irreversibility_transfer_detailed,
            "时间不可逆性 - 转移版-详细版\n\n"
            "data: 输入序列 (一维 float64)。\nm: 嵌入维度(窗口大小), 默认 5。\n"
            "返回: 指标字典 (i_trans、熵率、平稳分布、转移矩阵与逐点概率流)。",
            "data", py::dflt("m"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    const auto m = args.get_or<uint64_t>(1, 5);
    auto d = py::check(ti::transfer_detailed(series(data), m));
    // Read before the statements below move d.stationary away. The flat transition vector is
    // reshaped to k by k, so its length is expected to be k squared.
    const auto k = static_cast<std::ptrdiff_t>(d.stationary.size());
    py::Dict out;
    // entropy_rate is also published under a second key, transition_entropy.
    out.set("i_trans", d.i_trans)
        .set("entropy_rate", d.entropy_rate)
        .set("transition_entropy", d.entropy_rate)
        .set("stationary_distribution", py::array(std::move(d.stationary)))
        .set("transition_matrix", py::array(std::move(d.transition), {k, k}))
        .set("flow_differences", py::array(std::move(d.flow_differences)))
        .set("flow_direction", py::array(std::move(d.flow_direction)));
    return std::move(out).obj();
}
