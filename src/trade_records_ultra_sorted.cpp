/*
 * Computes, for each trade, the order-record indicators against the other trades in its
 * consecutive run of equal volume. Runs come from `find_volume_ranges` over volume in the caller's
 * order. Each run is passed to `indicator_group` with one shared members view and workspace, and
 * it writes rows into `values` at stride `kIndicators`. Rows it does not write stay NaN.
 */
#include "trade_records_ultra_sorted.hpp"

#include <limits>

namespace qv::trade_records {

std::vector<std::string> get_trade_column_names()
{
    auto names = order_records::get_order_column_names();
    // Trade output has only `kIndicators` columns, so the longer order column list is cut to that
    // length.
    names.resize(order_records::kIndicators);
    return names;
}

Result<std::vector<double>> trade_records(std::span<const double> volume, std::span<const double> exchtime,
                                          std::span<const double> price, std::span<const int32_t> flag,
                                          uint64_t min_count, std::string_view use_flag)
{
    const std::size_t n = volume.size();
    if (n == 0) return value_error(same_volume::kEmptyInput);
    if (auto st = same_volume::check_lengths(
            n, {{"exchtime", exchtime.size()}, {"price", price.size()}, {"flag", flag.size()}});
        !st)
        return std::move(st).error();
    std::vector<double> time(n);
    // exchtime is divided by 1e9, e.g. 1.5e9 becomes 1.5, so the indicators see seconds.
    for (std::size_t i = 0; i < n; ++i) time[i] = exchtime[i] / 1e9;
    constexpr std::size_t stride = order_records::kIndicators;
    std::vector<double> values(n * stride, std::numeric_limits<double>::quiet_NaN());
    order_records::Workspace ws;
    const order_records::Members members{time, price.first(n), flag.first(n)};
    const auto pick = order_records::parse_use_flag(use_flag);
    for (const auto& run : same_volume::find_volume_ranges(volume))
        if (auto st = order_records::indicator_group(members, run.start, run.end, min_count, pick, values.data(),
                                                     stride, ws);
            !st)
            return std::move(st).error();
    return values;
}

}  // namespace qv::trade_records
