// Argument intake shared by the wrappers of the same-volume statistics and records.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "binding/binding.hpp"

namespace qv::same_volume_py {

inline constexpr const char* kNotContiguous = "The given array is not contiguous";

// Arrays read as flat blocks: after every argument has converted, the first non-contiguous one (in
// parameter order) is refused.
template <class... A>
void require_contiguous(const A&... arrays)
{
    auto test = [](const auto& a) {
        if (a.shape(0) > 1 && a.stride(0) != 1) qv::py::raise_type_error(kNotContiguous);
    };
    (test(arrays), ...);
}

template <class T>
std::span<const T> flat(const qv::py::Array<T>& a)
{
    return {a.data(), a.shape(0)};
}

// volume, exchtime, price, flag, ask_order, bid_order, min_count, use_flag[, num_buckets=20]: converted in
// signature order, then tested for contiguity. Each family gives its time type and its two defaults.
template <class Time>
struct OrderIntake {
    qv::py::Array<double> volume;
    qv::py::Array<Time> exchtime;
    qv::py::Array<double> price;
    qv::py::Array<int32_t> flag;
    qv::py::Array<int64_t> ask, bid;
    uint64_t min_count;
    std::string use_flag;
    uint64_t num_buckets;

    OrderIntake(qv::py::Args& args, bool bucketed, uint64_t default_min_count, const char* default_use_flag)
        : volume(args.array<double>(0, 1)), exchtime(args.array<Time>(1, 1)), price(args.array<double>(2, 1)),
          flag(args.array<int32_t>(3, 1)), ask(args.array<int64_t>(4, 1)), bid(args.array<int64_t>(5, 1)),
          min_count(args.get_or<uint64_t>(6, default_min_count)),
          use_flag(args.get_or<std::string>(7, default_use_flag)), num_buckets(bucketed ? args.get_or<uint64_t>(8, 20) : 0)
    {
        require_contiguous(volume, exchtime, price, flag, ask, bid);
    }
};

// A (rows, cols) float64 matrix; no rows at all gives the shape (0, 0).
inline qv::py::Object matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols)
{
    if (rows == 0) return qv::py::array(std::vector<double>{}, {0, 0});
    return qv::py::array(std::move(values), {static_cast<std::ptrdiff_t>(rows), static_cast<std::ptrdiff_t>(cols)});
}

}  // namespace qv::same_volume_py
