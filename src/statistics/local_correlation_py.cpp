/*
 * Python wrapper for local_correlation. It takes price and volume arrays and a window size, and
 * returns a tuple of the n×12 float matrix and its twelve column names in column order.
 */
#include "binding/binding.hpp"
#include "statistics/local_correlation.hpp"

namespace py = qv::py;
namespace st = qv::statistics;

QV_FUNCTION(local_correlation,
            "计算每行局部价格序列与前后各窗口的相关性特征。\n\n"
            "对每行以该行结尾的 window_size 个价格为局部序列, 在其后与其前不重叠的窗口中寻找相关系数最大与最小的窗口, "
            "给出间隔行数与其间成交量总和。\n"
            "返回 (n×12 矩阵, 12 个列名)。",
            "prices", "volumes", "window_size")
{
    auto prices = args.array<double>(0, 1);
    auto volumes = args.array<double>(1, 1);
    const auto window = args.get<uint64_t>(2);
    std::vector<double> m = py::check(st::local_correlation(prices.view1(), volumes.view1(), window));
    // The row count comes from prices, which equals the length of volumes once the native call has
    // checked it.
    const auto n = static_cast<std::ptrdiff_t>(prices.shape(0));
    const auto& names = st::local_correlation_names();
    std::vector<std::string> cols(names.begin(), names.end());
    return py::tuple(py::array(std::move(m), {n, static_cast<std::ptrdiff_t>(st::kLocalCorrelationColumns)}),
                     py::from(cols));
}
