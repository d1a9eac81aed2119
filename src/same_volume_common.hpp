// What the same-volume price statistics and the same-volume order records share: fixed messages, the
// input checks, the level-size rule, runs of equal volume and the NaN test that every sort key passes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::same_volume {

inline constexpr const char* kEmptyInput = "输入数组不能为空";
// A NaN sort key leaves every ordering undefined; all versions refuse it with this one message.
inline constexpr const char* kNanSortKey = "排序键不能为NaN";

// One run of equal value: [start, end) over a sequence; `volume` is the value of its first element.
struct VolumeRange {
    double volume = 0.0;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Runs of exactly equal consecutive values (a NaN never equals anything, so each NaN is its own run).
std::vector<VolumeRange> find_volume_ranges(std::span<const double> values);

// k = min(max(ceil(m * p), 1), m), with m * p a double product.
inline std::size_t level_size(std::size_t m, double p)
{
    const double c = std::ceil(static_cast<double>(m) * p);
    std::size_t k = c >= 1.0 ? static_cast<std::size_t>(c) : 1;
    return k > m ? m : k;
}

// `volume` is the reference length n; every array a version reads must hold at least n elements.
struct LengthCheck {
    const char* name;
    std::size_t size;
};
Status check_lengths(std::size_t n, std::initializer_list<LengthCheck> read_arrays);

// ValueError "排序键不能为NaN: <key>" when a sequence of two or more keys (the only ones that get sorted)
// holds a NaN.
Status check_sort_keys(std::span<const double> keys, std::string_view key_name);
Error nan_sort_key(std::string_view key_name);

}  // namespace qv::same_volume
