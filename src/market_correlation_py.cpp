/*
 * Binds the trade-versus-order-book correlation to Python. It reads nine column arguments as three
 * Series, takes mode (default "full_day") and percentile_count (default 100), and returns the rows
 * as a list of four-value lists together with the four column names.
 */
#include "binding/binding.hpp"
#include "market_correlation.hpp"

namespace py = qv::py;
namespace mc = qv::market_correlation;

QV_FUNCTION(price_volume_orderbook_correlation, "", "exchtime_trade", "price_trade", "volume_trade", "exchtime_ask",
            "price_ask", "volume_ask", "exchtime_bid", "price_bid", "volume_bid", py::dflt("mode"),
            py::dflt("percentile_count"))
{
    mc::Series s[3];
    // Arguments come in time, price, volume triples, so group g reads indices 3g, 3g+1 and 3g+2.
    // For example, the ask group (g = 1) reads arguments 3 to 5.
    for (size_t g = 0; g < 3; ++g) {
        s[g].time = args.get<std::vector<double>>(3 * g);
        s[g].price = args.get<std::vector<double>>(3 * g + 1);
        s[g].volume = args.get<std::vector<double>>(3 * g + 2);
    }
    const auto mode = args.get_or<std::string>(9, "full_day");
    const auto count = args.get_or<uint64_t>(10, 100);
    const auto rows = py::check(mc::price_volume_orderbook_correlation(s[0], s[1], s[2], mode, count));
    std::vector<py::Object> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(py::list(r[0], r[1], r[2], r[3]));
    std::vector<std::string> names(mc::kColumnNames.begin(), mc::kColumnNames.end());
    return py::tuple(py::list_of(std::move(out)), names);
}
