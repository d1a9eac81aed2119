/*
 * Exposes the effective-memory-length routines to Python. Each function takes a contiguous
 * one-dimensional float64 array and wraps it as a span over its first dimension. It reads the
 * numeric parameters by position with read_params and hands both to the matching eml routine.
 * py::check raises the error of a failed result. The single-window function returns a scalar, and
 * the rolling ones return a float64 array.
 */
#include "binding/binding.hpp"
#include "effective_memory_length.hpp"

namespace py = qv::py;
namespace eml = qv::effective_memory_length;

namespace {

// The span covers shape(0) elements starting at data(); every caller asks for Contig::Required, so
// those elements are adjacent in memory.
std::span<const double> series(const py::Array<double>& a) { return {a.data(), a.shape(0)}; }

// Every function reads window_size and max_lag after the data, then (where it has them, in this order)
// threshold_ratio, quantile and step.
eml::Params read_params(py::Args& args, bool has_threshold, bool has_step) {
    eml::Params p;
    p.window_size = args.get<uint64_t>(1);
    p.max_lag = args.get<uint64_t>(2);
    std::size_t i = 3;
    // The index advances only when threshold_ratio is present, so quantile is argument 4 with it
    // and argument 3 without it.
    if (has_threshold) p.threshold_ratio = args.get_or<double>(i++, 0.9);
    p.quantile = args.get_or<double>(i++, 0.5);
    // Step reads whatever index quantile left behind: 5 when threshold_ratio is present, 4 when it
    // is absent; it defaults to 1.
    if (has_step) p.step = args.get_or<uint64_t>(i, 1);
    return p;
}

}  // namespace

QV_FUNCTION(calculate_effective_memory_length,
            "基于信息论的有效记忆长度(EML)计算 - 针对成交量序列优化\n\n"
            "data: 一维 float64 序列 (如成交量)。window_size: 窗口大小。max_lag: 最大阶数 (最多计算前 32 阶)。\n"
            "threshold_ratio: 信息增益达到最大增益的该比例时的最小阶数即为记忆长度。\n"
            "quantile: 二值化分位数, 高于该分位数阈值为 1, 等于或低于为 0。\n"
            "返回: 最后一个窗口的有效记忆长度。",
            "data", "window_size", "max_lag", py::dflt("threshold_ratio"), py::dflt("quantile"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    // has_step is false here, so p.step is never read from the arguments and keeps the value
    // eml::Params starts with.
    return py::from(py::check(eml::calculate_effective_memory_length(series(data), read_params(args, true, false))));
}

QV_FUNCTION(rolling_effective_memory_length,
            "批量计算有效记忆长度 (滚动窗口) - 带步长优化的版本\n\n"
            "每隔 step 个时间点计算一次, 其余位置为 0; 整个序列只二值化一次; 一阶条件熵走 2x2 计数表的专用路径。\n"
            "返回: 长度为 n 的 float64 数组。",
            "data", "window_size", "max_lag", py::dflt("threshold_ratio"), py::dflt("quantile"), py::dflt("step"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    // Unlike the single-window call, the result becomes a float64 array rather than one number.
    return py::array(py::check(eml::rolling_effective_memory_length(series(data), read_params(args, true, true))));
}

QV_FUNCTION(rolling_information_gain,
            "计算信息增益序列 - 返回每个lag的信息增益\n\n"
            "返回: 展平的 (n, max_lag) float64 表, 第 t 行第 L-1 列为时间点 t 的 L 阶信息增益 (第一列为 1 阶); "
            "前 window_size + max_lag 行为 0。",
            "data", "window_size", "max_lag", py::dflt("quantile"), py::dflt("step"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    // Passing false for has_threshold makes quantile argument 3 and step argument 4, matching the
    // parameter list declared above.
    return py::array(py::check(eml::rolling_information_gain(series(data), read_params(args, false, true))));
}

QV_FUNCTION(rolling_information_gain_fast,
            "滚动窗口计算信息增益序列（高性能优化版本）\n\n"
            "每个窗口一次计算所有阶数, 用定长计数数组代替哈希表。\n"
            "返回: 展平的 (n, max_lag) float64 表。",
            "data", "window_size", "max_lag", py::dflt("quantile"), py::dflt("step"))
{
    auto data = args.array<double>(0, 1, py::Contig::Required);
    return py::array(py::check(eml::rolling_information_gain_fast(series(data), read_params(args, false, true))));
}
