#include "series_rank.hpp"

#include "common/rank_ties.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qv::series_rank {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Method { Average, Min, Max, First, Dense };
enum class NaOption { Keep, Top, Bottom };

std::optional<Method> parse_method(const std::string& s)
{
    if (s == "average") return Method::Average;
    if (s == "min") return Method::Min;
    if (s == "max") return Method::Max;
    if (s == "first") return Method::First;
    if (s == "dense") return Method::Dense;
    return std::nullopt;
}

std::optional<NaOption> parse_na_option(const std::string& s)
{
    if (s == "keep") return NaOption::Keep;
    if (s == "top") return NaOption::Top;
    if (s == "bottom") return NaOption::Bottom;
    return std::nullopt;
}

bool ties(double a, double first) { return qv::rank_ties(a, first); }

// Order-preserving unsigned key of a non-NaN double; -0.0 and 0.0 share one key, as they
// compare equal.
std::uint64_t sort_key(double v)
{
    const std::uint64_t b = std::bit_cast<std::uint64_t>(v + 0.0);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

// Stable sort of positions by key, least significant digit first; all digit histograms come
// from one pass, and a digit that is the same for every key is skipped.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& pos)
{
    constexpr int kBits = 8, kPasses = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits, kMask = kBuckets - 1;
    const std::size_t n = keys.size();
    std::vector<std::size_t> count(kPasses * kBuckets, 0);
    for (std::uint64_t k : keys)
        for (int d = 0; d < kPasses; ++d) ++count[d * kBuckets + ((k >> (d * kBits)) & kMask)];
    std::vector<std::uint64_t> k2(n);
    std::vector<std::uint32_t> p2(n);
    for (int d = 0; d < kPasses; ++d) {
        std::size_t* c = count.data() + d * kBuckets;
        const int shift = d * kBits;
        if (c[(keys[0] >> shift) & kMask] == n) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t t = c[b];
            c[b] = sum;
            sum += t;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = c[(keys[i] >> shift) & kMask]++;
            k2[at] = keys[i];
            p2[at] = pos[i];
        }
        keys.swap(k2);
        pos.swap(p2);
    }
}

// Below this a comparison sort is cheaper than the radix passes.
constexpr std::size_t kRadixMin = 4096;

double from_key(std::uint64_t k)
{
    return std::bit_cast<double>((k >> 63) ? (k & ~(std::uint64_t{1} << 63)) : ~k);
}

// The valid values in rank order (stable in both directions) and their positions.
struct Sorted {
    std::vector<std::uint32_t> pos;
    std::vector<double> value;
};

// Splits the series into NaN positions and the valid values, the latter sorted.
Sorted sort_valid(qv::View1<double> data, bool ascending, std::vector<std::uint32_t>& nan_pos)
{
    const std::size_t m = data.size;
    Sorted s;
    auto& pos = s.pos;
    pos.reserve(m);
    if (m < kRadixMin) {
        std::vector<double> val(m);
        for (std::size_t i = 0; i < m; ++i) {
            val[i] = data[i];
            (std::isnan(val[i]) ? nan_pos : pos).push_back(static_cast<std::uint32_t>(i));
        }
        if (ascending)
            std::stable_sort(pos.begin(), pos.end(), [&](auto a, auto b) { return val[a] < val[b]; });
        else
            std::stable_sort(pos.begin(), pos.end(), [&](auto a, auto b) { return val[a] > val[b]; });
        s.value.resize(pos.size());
        for (std::size_t i = 0; i < pos.size(); ++i) s.value[i] = val[pos[i]];
        return s;
    }
    std::vector<std::uint64_t> keys;
    keys.reserve(m);
    const std::uint64_t flip = ascending ? 0 : ~std::uint64_t{0};
    for (std::size_t i = 0; i < m; ++i) {
        const double x = data[i];
        if (std::isnan(x)) {
            nan_pos.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        pos.push_back(static_cast<std::uint32_t>(i));
        keys.push_back(sort_key(x) ^ flip);
    }
    radix_sort(keys, pos);
    // The keys carry the values: read them back in order instead of gathering them.
    s.value.resize(pos.size());
    for (std::size_t i = 0; i < keys.size(); ++i) s.value[i] = from_key(keys[i] ^ flip);
    return s;
}

}  // namespace

qv::Result<std::vector<double>> pandas_series_rank(qv::View1<double> data, const std::string& method_text,
                                                   bool ascending, const std::string& na_text)
{
    const std::size_t m = data.size;
    if (m == 0) return std::vector<double>{};
    if (m > std::numeric_limits<std::uint32_t>::max())
        return qv::value_error("序列过长: 最多支持 4294967295 个元素");

    std::vector<std::uint32_t> nan_pos;
    const Sorted sorted = sort_valid(data, ascending, nan_pos);
    const std::vector<std::uint32_t>& order = sorted.pos;
    const std::vector<double>& sv = sorted.value;
    std::vector<double> out(m, kNaN);

    const auto na = parse_na_option(na_text);
    if (!na) return qv::fault("不支持的na_option: " + na_text);
    const std::size_t nn = nan_pos.size(), nv = order.size();
    const double o = (*na == NaOption::Top) ? static_cast<double>(nn) : 0.0;

    std::optional<Method> method;
    if ((nn > 0 && *na != NaOption::Keep) || nv > 0) {
        method = parse_method(method_text);
        if (!method) return qv::fault("不支持的method: " + method_text);
    }

    if (nn > 0 && *na != NaOption::Keep) {
        const double N = static_cast<double>(nn), V = static_cast<double>(nv);
        const bool top = *na == NaOption::Top;
        double same = 0.0;
        switch (*method) {
            case Method::Min: same = top ? 1.0 : V + 1.0; break;
            case Method::Max: same = top ? N : V + N; break;
            case Method::Average: same = top ? (N + 1.0) / 2.0 : ((V + 1.0) + (V + N)) * 0.5; break;
            case Method::Dense: {
                if (top) {
                    same = 1.0;
                    break;
                }
                // Distinct valid values, counted ascending against the last value kept.
                std::size_t distinct = 0;
                double last = 0.0;
                for (std::size_t q = 0; q < nv; ++q) {
                    const double x = sv[ascending ? q : nv - 1 - q];
                    if (distinct == 0 || !qv::rank_ties(x, last)) {
                        ++distinct;
                        last = x;
                    }
                }
                same = static_cast<double>(distinct) + 1.0;
                break;
            }
            case Method::First: break;
        }
        for (std::size_t q = 0; q < nn; ++q)
            out[nan_pos[q]] = (*method == Method::First) ? (top ? 1.0 : V + 1.0) + static_cast<double>(q) : same;
    }

    std::size_t group = 0;
    for (std::size_t k = 0; k < nv;) {
        const double first = sv[k];
        std::size_t e = k + 1;
        while (e < nv && ties(sv[e], first)) ++e;
        ++group;
        for (std::size_t q = k; q < e; ++q) {
            double r = 0.0;
            switch (*method) {
                case Method::Min: r = o + static_cast<double>(k + 1); break;
                case Method::Max: r = o + static_cast<double>(e); break;
                case Method::Average: r = o + static_cast<double>(k + 1 + e) / 2.0; break;
                case Method::First: r = o + static_cast<double>(q + 1); break;
                case Method::Dense: r = o + static_cast<double>(group); break;
            }
            out[order[q]] = r;
        }
        k = e;
    }
    return out;
}

}  // namespace qv::series_rank
