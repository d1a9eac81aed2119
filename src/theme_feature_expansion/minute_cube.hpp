// The minute data cube (days, minutes, stocks, fields), copied once into one contiguous buffer so that
// every day is a block read in place: minute m, stock s, field f of a day at (m * n_stocks + s) * n_fields + f.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::theme {

inline constexpr const char* kMsgCubeNot4d = "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)";
inline constexpr const char* kMsgCubeNoDays = "minute_data至少需要1天数据";

struct MinuteCube {
    size_t n_days = 0, n_minutes = 0, n_stocks = 0, n_fields = 0;
    std::vector<double> v;

    size_t day_size() const { return n_minutes * n_stocks * n_fields; }
    std::span<const double> day(size_t d) const { return {v.data() + d * day_size(), day_size()}; }
};

// A view of one day's block.
struct DayBlock {
    const double* p = nullptr;
    size_t n_minutes = 0, n_stocks = 0, n_fields = 0;

    double at(size_t m, size_t s, size_t f) const { return p[(m * n_stocks + s) * n_fields + f]; }
    static DayBlock of(const MinuteCube& c, size_t d) { return {c.day(d).data(), c.n_minutes, c.n_stocks, c.n_fields}; }
};

}  // namespace qv::theme
