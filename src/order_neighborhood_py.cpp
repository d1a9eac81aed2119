/*
 * Python binding for the order-number neighbourhood analysis. It reads the four trade arrays and
 * five optional settings, parses the neighbourhood kind, checks that the lengths agree and that
 * the data is contiguous, then runs analyze. It returns the rows × 18 value matrix with its column
 * names, or None when analyze reports that the time budget ran out.
 */
#include "binding/binding.hpp"
#include "order_neighborhood.hpp"

namespace py = qv::py;
namespace on = qv::order_neighborhood;

namespace {
// Views a 1-D array as a span over its buffer. A stride matters only when there are two or more
// elements, so empty and single-element arrays pass whatever their stride.
template <class T>
std::span<const T> flat(const py::Array<T>& a) {
    if (a.shape(0) > 1 && a.stride(0) != 1) py::raise_type_error("The given array is not contiguous");
    return {a.data(), a.shape(0)};
}
}  // namespace

QV_FUNCTION(order_neighborhood_analysis,
            "超级高速订单邻域分析函数 - 为13万数据优化\n\n"
            "按订单号合并成交, 对每个订单取订单号邻域 (\"fixed\": ±fixed_range; \"percentage\": ±percentage_range%) "
            "内的同向与异向订单, 返回 (values (订单数, 18), names); 超过 timeout_ms 毫秒时返回 None。",
            "ask_order", "bid_order", "volume", "exchtime", py::dflt("neighborhood_type"), py::dflt("fixed_range"),
            py::dflt("percentage_range"), py::dflt("num_threads"), py::opt("timeout_ms"))
{
    auto ask = args.array<int64_t>(0, 1);
    auto bid = args.array<int64_t>(1, 1);
    auto vol = args.array<double>(2, 1);
    auto time = args.array<int64_t>(3, 1);
    on::Options opt;
    const auto kind = args.get_or<std::string>(4, "fixed");
    opt.fixed_range = args.get_or<int64_t>(5, 1000);
    opt.percentage_range = args.get_or<double>(6, 10.0);
    opt.num_threads = args.get_or<uint64_t>(7, 8);
    opt.timeout_ms = args.get_opt<uint64_t>(8);
    // An unknown kind string fails here through py::check, after every other option has already
    // been read.
    opt.kind = py::check(on::parse_kind(kind));
    const size_t n = ask.shape(0);
    // Checking here gives the length message before the contiguity check in flat can fire; analyze
    // repeats the same check on the spans.
    if (bid.shape(0) != n || vol.shape(0) != n || time.shape(0) != n) py::raise_value_error(on::kMsgLengths);
    const auto a = flat(ask);
    const auto b = flat(bid);
    const auto v = flat(vol);
    const auto t = flat(time);
    auto result = py::check(on::analyze(a, b, v, t, opt));
    // An empty optional means the budget expired during aggregation, range finding or row
    // building.
    if (!result) return py::none();
    // values is row-major, so row k holds order k's 18 columns at offsets k*18 to k*18+17.
    return py::tuple(py::array(std::move(result->values), {static_cast<std::ptrdiff_t>(result->rows),
                                                          static_cast<std::ptrdiff_t>(on::kColumns)}),
                     py::from(on::column_names()));
}
