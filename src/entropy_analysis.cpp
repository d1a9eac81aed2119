#include "entropy_analysis.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#include "common/large_buffer.hpp"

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

// A bijection of 64-bit keys that spreads their bits: equal mixed keys are equal keys.
inline uint64_t mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

// Occurrence counts of the 64-bit keys key(0) .. key(m - 1) in an open-addressing table (linear probing, grown
// at half load).
template <class KeyOf>
std::vector<uint64_t> count_keys(KeyOf key, std::size_t m)
{
    std::size_t cap = 1024;
    std::vector<uint64_t> slot_key(cap), slot_count(cap, 0);
    std::size_t used = 0;
    auto home = [](uint64_t k, std::size_t mask) { return static_cast<std::size_t>(mix(k)) & mask; };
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
        const uint64_t k = key(i);
        std::size_t t = home(k, cap - 1);
        while (slot_count[t] > 0 && slot_key[t] != k) t = (t + 1) & (cap - 1);
        if (slot_count[t] == 0) {
            slot_key[t] = k;
            ++used;
        }
        ++slot_count[t];
    }
    return slot_count;
}

// -p ln p of a count, for the counts 1 .. kCachedTerms read from a table (the same products, made once).
class Terms {
public:
    explicit Terms(std::size_t m) : m_(static_cast<double>(m))
    {
        for (std::size_t c = 1; c <= kCachedTerms; ++c) cached_[c] = compute(c);
    }
    double operator()(uint64_t c) const { return c <= kCachedTerms ? cached_[c] : compute(c); }

private:
    static constexpr std::size_t kCachedTerms = 32;
    double compute(uint64_t c) const
    {
        const double p = static_cast<double>(c) / m_;
        return -(p * std::log(p));
    }
    double m_;
    std::array<double, kCachedTerms + 1> cached_{};
};

// Entropy of keys that are nearly all distinct, where one table of them all would miss the cache on every
// key: the mixed keys are partitioned by their top bits (a radix pass) into buckets of about a thousand, and
// each bucket's keys are counted in a small table indexed by their low bits, which stays in cache.
template <class KeyOf>
double entropy_by_partition(KeyOf key, std::size_t m)
{
    int bits = 4;
    while (bits < 20 && (m >> (bits + 10)) > 0) ++bits;
    const int shift = 64 - bits;
    const std::size_t buckets = std::size_t{1} << bits;
    std::vector<std::size_t> start(buckets + 1, 0);
    for (std::size_t i = 0; i < m; ++i) ++start[(mix(key(i)) >> shift) + 1];
    std::size_t largest = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        largest = std::max(largest, start[b + 1]);
        start[b + 1] += start[b];
    }
    // Keys far from distinct after all (one key filling a bucket): one table for all of them.
    if (largest > (std::size_t{1} << 26)) return entropy_of_counts(count_keys(key, m), m);
    LargeVector<uint64_t> mixed(m);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < m; ++i) {
            const uint64_t h = mix(key(i));
            mixed[fill[h >> shift]++] = h;
        }
    }
    // Tables at most a quarter full, so most keys find a free slot at once; the slots taken are listed, so the
    // sum and the reset visit only them.
    std::size_t cap = 16;
    while (cap < 4 * largest) cap *= 2;
    std::vector<uint64_t> slot_key(cap);
    std::vector<uint64_t> slot_count(cap, 0);
    std::vector<uint32_t> used(largest);
    const Terms term(m);
    double h = 0.0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t size = start[b + 1] - start[b];
        std::size_t mask = 15;
        while (mask + 1 < 4 * size) mask = 2 * mask + 1;
        std::size_t n_used = 0;
        for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
            const uint64_t k = mixed[i];
            std::size_t t = k & mask;
            while (slot_count[t] != 0 && slot_key[t] != k) t = (t + 1) & mask;
            if (slot_count[t] == 0) {
                slot_key[t] = k;
                used[n_used++] = static_cast<uint32_t>(t);
            }
            ++slot_count[t];
        }
        for (std::size_t j = 0; j < n_used; ++j) {
            h += term(slot_count[used[j]]);
            slot_count[used[j]] = 0;
        }
    }
    return h;
}

template <class KeyOf>
double entropy_of_keys(KeyOf key, std::size_t m)
{
    if (m == 0) return 0.0;
    // A sample of the first keys tells whether nearly every key is distinct; if not, one table counts them all.
    const std::size_t probe = std::min<std::size_t>(m, 4096);
    std::size_t distinct = 0;
    for (uint64_t c : count_keys(key, probe)) distinct += c > 0;
    if (m > 65536 && 10 * distinct > 9 * probe) return entropy_by_partition(key, m);
    return entropy_of_counts(count_keys(key, m), m);
}

}  // namespace

template <class T>
double calculate_entropy_from_bins(std::vector<T> labels)
{
    static_assert(sizeof(T) == sizeof(uint64_t) && std::is_integral_v<T>);
    const T* l = labels.data();
    return entropy_of_keys([l](std::size_t i) { return static_cast<uint64_t>(l[i]); }, labels.size());
}
template double calculate_entropy_from_bins(std::vector<uint64_t>);
template double calculate_entropy_from_bins(std::vector<int64_t>);

double calculate_entropy_for_slice(View1<double> values)
{
    // Every NaN gets one key; other numbers are equal exactly when their bits are (0.0 and -0.0 differ).
    return entropy_of_keys(
        [&values](std::size_t i) {
            const double v = values[i];
            return std::isnan(v) ? kNaNKey : std::bit_cast<uint64_t>(v);
        },
        values.size);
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
