#include "entropy_analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace qv::entropy_analysis {

namespace {

constexpr uint64_t kNaNKey = 0x7ff8000000000000ull;
constexpr uint64_t kDenseBinsMax = 1u << 16;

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

double entropy_of_counts(const std::vector<uint64_t>& counts, std::size_t m);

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
    std::vector<uint64_t> labels;
    if (method == "equal_width")
        labels = equal_width_binning(data, n_bins);
    else if (method == "equal_frequency")
        labels = equal_frequency_binning(data, n_bins);
    else
        return value_error(kBadMethod);
    if (n_bins > kDenseBinsMax) return calculate_entropy_from_bins(std::move(labels));
    std::vector<uint64_t> counts(n_bins + 1, 0);  // labels run 0 .. n_bins (NaN)
    for (uint64_t l : labels) ++counts[l];
    return entropy_of_counts(counts, labels.size());
}

}  // namespace

namespace {

double entropy_of_counts(const std::vector<uint64_t>& counts, std::size_t m)
{
    double h = 0.0;
    for (uint64_t c : counts)
        if (c > 0) {
            const double p = static_cast<double>(c) / static_cast<double>(m);
            h -= p * std::log(p);
        }
    return h;
}

// Occurrence counts of 64-bit keys in an open-addressing table (linear probing, grown at half load).
std::vector<uint64_t> count_keys(const uint64_t* keys, std::size_t m)
{
    std::size_t cap = 1024;
    std::vector<uint64_t> slot_key(cap), slot_count(cap, 0);
    std::size_t used = 0;
    auto home = [](uint64_t k, std::size_t mask) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k) & mask;
    };
    for (std::size_t i = 0; i < m; ++i) {
        if (2 * (used + 1) > cap) {
            std::vector<uint64_t> nk(2 * cap), nc(2 * cap, 0);
            for (std::size_t s = 0; s < cap; ++s)
                if (slot_count[s] > 0) {
                    std::size_t t = home(slot_key[s], 2 * cap - 1);
                    while (nc[t] > 0) t = (t + 1) & (2 * cap - 1);
                    nk[t] = slot_key[s];
                    nc[t] = slot_count[s];
                }
            slot_key.swap(nk);
            slot_count.swap(nc);
            cap *= 2;
        }
        std::size_t t = home(keys[i], cap - 1);
        while (slot_count[t] > 0 && slot_key[t] != keys[i]) t = (t + 1) & (cap - 1);
        if (slot_count[t] == 0) {
            slot_key[t] = keys[i];
            ++used;
        }
        ++slot_count[t];
    }
    return slot_count;
}

}  // namespace

// Entropy of keys by one bucket pass (buckets chosen by a mix of the key bits, so they stay small whatever the
// keys' distribution) and a sort of each bucket: for many distinct keys, where a hash table's random accesses
// cost more. Equal keys share a bucket, so runs are counted bucket by bucket.
double entropy_by_sorting(const std::vector<uint64_t>& keys)
{
    constexpr int kBucketBits = 16;
    const std::size_t m = keys.size();
    auto bucket = [](uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k >> (64 - kBucketBits));
    };
    std::vector<std::size_t> start((std::size_t{1} << kBucketBits) + 1, 0);
    for (uint64_t k : keys) ++start[bucket(k) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<uint64_t> sorted(m);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (uint64_t k : keys) sorted[fill[bucket(k)]++] = k;
    double h = 0.0;
    for (std::size_t b = 0; b + 1 < start.size(); ++b) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(start[b]);
        const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i;
            while (j != last && *j == *i) ++j;
            const double p = static_cast<double>(j - i) / static_cast<double>(m);
            h -= p * std::log(p);
            i = j;
        }
    }
    return h;
}

template <class T>
double calculate_entropy_from_bins(std::vector<T> labels)
{
    const std::size_t m = labels.size();
    if (m == 0) return 0.0;
    static_assert(sizeof(T) == sizeof(uint64_t));
    std::vector<uint64_t> keys(m);
    std::memcpy(keys.data(), labels.data(), m * sizeof(uint64_t));
    // A sample of the first keys tells whether nearly every key is distinct; if not, the hash table counts.
    const std::size_t probe = std::min<std::size_t>(m, 4096);
    std::size_t distinct = 0;
    for (uint64_t c : count_keys(keys.data(), probe)) distinct += c > 0;
    if (m > 65536 && 10 * distinct > 9 * probe) return entropy_by_sorting(keys);
    return entropy_of_counts(count_keys(keys.data(), m), m);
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
