/*
 * Implements the shared run finder and input checks. It splits a sequence into runs of exactly
 * equal values, reports the first array shorter than volume, and refuses a NaN among two or more
 * sort keys.
 */
#include "same_volume_common.hpp"

#include <cmath>

namespace qv::same_volume {

std::vector<VolumeRange> find_volume_ranges(std::span<const double> values)
{
    std::vector<VolumeRange> runs;
    if (values.empty()) return runs;
    std::size_t start = 0;
    for (std::size_t j = 1; j < values.size(); ++j) {
        if (!(values[j] == values[start])) {
            runs.push_back({values[start], start, j});
            start = j;
        }
    }
    // The last run is always closed here, so [5, 5, 7] gives {5, 0, 2} and {7, 2, 3}; an empty
    // input gives no runs.
    runs.push_back({values[start], start, values.size()});
    return runs;
}

Status check_lengths(std::size_t n, std::initializer_list<LengthCheck> read_arrays)
{
    // Arrays are tested in the order given, and only the first short one is reported.
    for (const auto& a : read_arrays)
        if (a.size < n)
            return value_error(std::string("数组长度不足: ") + a.name + " 的长度 (" + std::to_string(a.size) +
                               ") 小于 volume 的长度 (" + std::to_string(n) + ")");
    return {};
}

Error nan_sort_key(std::string_view key_name)
{
    return value_error(std::string(kNanSortKey) + ": " + std::string(key_name));
}

Status check_sort_keys(std::span<const double> keys, std::string_view key_name)
{
    if (keys.size() < 2) return {};
    for (double k : keys)
        if (std::isnan(k)) return nan_sort_key(key_name);
    return {};
}

}  // namespace qv::same_volume
