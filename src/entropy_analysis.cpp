#include "entropy_analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace qv::entropy_analysis {

namespace {

constexpr uint64_t kNaNKey = 0x7ff8000000000000ull;

// A lane as a strided 1-D view; the whole array (axis None) is read in row-major order.
template <class T>
std::vector<T> flatten(View2<T> a)
{
    std::vector<T> v;
    v.reserve(a.rows * a.cols);
    for (std::size_t r = 0; r < a.rows; ++r)
        for (std::size_t c = 0; c < a.cols; ++c) v.push_back(a(r, c));
    return v;
}

Status check_axis(std::optional<int32_t> axis)
{
    if (axis && *axis != 0 && *axis != 1) return value_error(kBadAxis);
    return ok();
}

template <class T, class F>
std::vector<double> per_lane(View2<T> a, std::optional<int32_t> axis, F f)
{
    if (!axis) return {f(View1<T>::of(flatten(a)))};
    std::vector<double> out;
    if (*axis == 0)
        for (std::size_t c = 0; c < a.cols; ++c) out.push_back(f(a.col(c)));
    else
        for (std::size_t r = 0; r < a.rows; ++r) out.push_back(f(a.row(r)));
    return out;
}

Result<double> binned(View1<double> data, uint64_t n_bins, const std::string& method)
{
    if (data.size == 0) return 0.0;
    if (method == "equal_width") return calculate_entropy_from_bins(equal_width_binning(data, n_bins));
    if (method == "equal_frequency") return calculate_entropy_from_bins(equal_frequency_binning(data, n_bins));
    return value_error(kBadMethod);
}

}  // namespace

template <class T>
double calculate_entropy_from_bins(std::vector<T> labels)
{
    const std::size_t m = labels.size();
    if (m == 0) return 0.0;
    std::sort(labels.begin(), labels.end());
    double h = 0.0;
    for (std::size_t i = 0; i < m;) {
        std::size_t j = i;
        while (j < m && labels[j] == labels[i]) ++j;
        const double p = static_cast<double>(j - i) / static_cast<double>(m);
        h -= p * std::log(p);
        i = j;
    }
    return h;
}
template double calculate_entropy_from_bins(std::vector<uint64_t>);
template double calculate_entropy_from_bins(std::vector<int64_t>);

double calculate_entropy_for_slice(View1<double> values)
{
    std::vector<uint64_t> keys(values.size);
    for (std::size_t i = 0; i < values.size; ++i)
        keys[i] = std::isnan(values[i]) ? kNaNKey : std::bit_cast<uint64_t>(values[i]);
    return calculate_entropy_from_bins(std::move(keys));
}

std::vector<uint64_t> equal_width_binning(View1<double> values, uint64_t n_bins)
{
    const std::size_t m = values.size;
    std::vector<uint64_t> labels(m, 0);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < m; ++i)
        if (!std::isnan(values[i])) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
            ++numbers;
        }
    if (numbers < 2 || std::fabs(hi - lo) < std::numeric_limits<double>::epsilon()) return labels;
    const double width = (hi - lo) / static_cast<double>(n_bins);
    const uint64_t last = n_bins - 1;
    for (std::size_t i = 0; i < m; ++i) {
        const double x = values[i];
        if (std::isnan(x)) {
            labels[i] = n_bins;
        } else if (!std::isfinite(width)) {
            labels[i] = x == hi ? last : 0;
        } else {
            const double f = std::floor((x - lo) / width);
            labels[i] = f >= static_cast<double>(last) ? last : static_cast<uint64_t>(f);
        }
    }
    return labels;
}

std::vector<uint64_t> equal_frequency_binning(View1<double> values, uint64_t n_bins)
{
    const std::size_t m = values.size;
    std::vector<uint64_t> labels(m, n_bins);
    std::vector<std::size_t> pos;
    for (std::size_t i = 0; i < m; ++i)
        if (!std::isnan(values[i])) pos.push_back(i);
    if (pos.empty()) return std::vector<uint64_t>(m, 0);
    std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    const double per_bin = static_cast<double>(pos.size()) / static_cast<double>(n_bins);
    const uint64_t last = n_bins - 1;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const double f = std::floor(static_cast<double>(k) / per_bin);
        labels[pos[k]] = f >= static_cast<double>(last) ? last : static_cast<uint64_t>(f);
    }
    return labels;
}

double entropy_1d(View1<double> data) { return calculate_entropy_for_slice(data); }

Result<std::vector<double>> entropy_2d(View2<double> data, std::optional<int32_t> axis)
{
    QV_TRY_STATUS(check_axis(axis));
    return per_lane(data, axis, calculate_entropy_for_slice);
}

Result<double> binned_entropy_1d(View1<double> data, uint64_t n_bins, const std::string& method)
{
    if (data.size == 0) return 0.0;
    if (n_bins == 0) return value_error(kBadBins);
    return binned(data, n_bins, method);
}

Result<std::vector<double>> binned_entropy_2d(View2<double> data, uint64_t n_bins, const std::string& method,
                                              std::optional<int32_t> axis)
{
    if (n_bins == 0) return value_error(kBadBins);
    QV_TRY_STATUS(check_axis(axis));
    std::optional<Error> failure;
    auto out = per_lane(data, axis, [&](View1<double> lane) {
        if (failure) return 0.0;
        auto r = binned(lane, n_bins, method);
        if (!r.ok()) {
            failure = r.error();
            return 0.0;
        }
        return *r;
    });
    if (failure) return *failure;
    return out;
}

double discrete_entropy_1d(View1<int64_t> data)
{
    std::vector<int64_t> v(data.size);
    for (std::size_t i = 0; i < data.size; ++i) v[i] = data[i];
    return calculate_entropy_from_bins(std::move(v));
}

Result<std::vector<double>> discrete_entropy_2d(View2<int64_t> data, std::optional<int32_t> axis)
{
    QV_TRY_STATUS(check_axis(axis));
    return per_lane(data, axis, discrete_entropy_1d);
}

}  // namespace qv::entropy_analysis
