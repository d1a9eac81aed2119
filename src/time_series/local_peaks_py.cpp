/*
 * Binding that returns the peak mask as a Python list of booleans. The core returns the bit-packed
 * `std::vector<bool>`, which has no plain bool buffer, so each entry is converted into its own
 * Python object. A length error from the core is raised through `py::check`.
 */
#include "binding/binding.hpp"
#include "time_series/local_peaks.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

QV_FUNCTION(find_local_peaks_within_window,
            "找出在给定时间窗口内价格为局部最大值的点: 之后 window 秒内没有更高价格的时刻。\n\n"
            "参数:\n"
            "  times: 纳秒时间戳, 一维 float64 数组\n"
            "  prices: 价格, 一维 float64 数组, 长度不小于 times\n"
            "  window: 时间窗口(秒)\n\n"
            "返回: bool 列表, True 表示该点是窗口内的局部最高点。\n\n"
            "示例:\n"
            "  >>> mask = np.array(find_local_peaks_within_window(times, prices, 10.0))\n"
            "  >>> peak_times, peak_prices = times[mask], prices[mask]",
            "times", "prices", "window")
{
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    const double window = args.get<double>(2);
    // Fails when prices is shorter than times.
    const auto peaks = py::check(ts::find_local_peaks_within_window(times.view1(), prices.view1(), window));
    std::vector<py::Object> items;
    items.reserve(peaks.size());
    for (bool b : peaks) items.push_back(py::from(b));
    return py::list_of(std::move(items));
}
