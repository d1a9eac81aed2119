#include "time_irreversibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include "common/alloc.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::time_irreversibility {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Pattern tables up to this many entries (m <= 7) stay in cache: counts and per-pattern values use tables.
constexpr uint64_t kSmallTable = 5040;

// NaN orders after every number; NaNs are equal among themselves.
bool before(double a, double b) { return (a < b) | (!std::isnan(a) & std::isnan(b)); }

uint64_t factorial(uint64_t m)
{
    uint64_t f = 1;
    for (uint64_t k = 2; k <= m; ++k) f *= k;
    return f;
}

Status check_dim(uint64_t m, uint64_t limit)
{
    if (m < 2) return value_error(kMinDim);
    if (m > limit) return value_error("嵌入维度m不能超过" + std::to_string(limit));
    return ok();
}

// Lehmer rank (lexicographic index) of the pattern of one window, from its comparisons alone:
// later_first(i, j), for i < j, tells whether the later value sorts strictly before the earlier one. Each
// position's place counts the values ordered before it (earlier equal values come first), the places are
// inverted into the pattern and the pattern is ranked. M > 0 fixes m at compile time.
template <std::size_t M, class LaterFirst>
uint64_t rank_of_order(std::size_t m_runtime, LaterFirst later_first)
{
    const std::size_t m = M > 0 ? M : m_runtime;
    std::array<uint32_t, (M > 0 ? M : kMaxDimSimple)> pos{};
    for (std::size_t i = 0; i < m; ++i) {
        uint32_t place = 0;
        for (std::size_t j = 0; j < i; ++j) place += !later_first(j, i);
        for (std::size_t j = i + 1; j < m; ++j) place += later_first(i, j);
        pos[place] = static_cast<uint32_t>(i);
    }
    uint64_t rank = 0;
    for (std::size_t k = 0; k < m; ++k) {
        uint64_t smaller_after = 0;
        for (std::size_t j = k + 1; j < m; ++j) smaller_after += pos[j] < pos[k];
        rank = rank * (m - k) + smaller_after;
    }
    return rank;
}

// Pattern index of one window without allocating or branching on the data.
template <std::size_t M>
uint64_t window_index(const double* w, std::size_t m)
{
    return rank_of_order<M>(m, [w](std::size_t i, std::size_t j) { return before(w[j], w[i]); });
}

// Short windows are ranked through a code of their m(m-1)/2 comparison bits and a table of the ranks of all
// codes (codes that no strict weak order produces get some rank and never occur). The code holds the
// comparisons lag by lag: for lag d = j - i, the m - d bits of the pairs (i, i + d), i ascending.
constexpr std::size_t kMaxDimCoded = 6;

template <std::size_t M>
constexpr std::size_t lag_offset(std::size_t d)
{
    std::size_t off = 0;
    for (std::size_t l = 1; l < d; ++l) off += M - l;
    return off;
}

template <std::size_t M>
std::vector<uint16_t> coded_rank_table()
{
    std::vector<uint16_t> table(std::size_t{1} << (M * (M - 1) / 2));
    for (std::size_t code = 0; code < table.size(); ++code)
        table[code] = static_cast<uint16_t>(rank_of_order<M>(M, [code](std::size_t i, std::size_t j) {
            return ((code >> (lag_offset<M>(j - i) + i)) & 1) != 0;
        }));
    return table;
}

// Bit t of `out` = before(x[t + d], x[t]) for t < count (x holds count + d values); the bits after them, up
// to the end of the following word, are 0.
void later_first_bits(const double* x, std::size_t d, std::size_t count, uint64_t* out)
{
    std::size_t t = 0;
    for (; t + 64 <= count; t += 64) {
        uint64_t word = 0;
#if defined(__SSE2__)
        for (std::size_t k = 0; k < 64; k += 2) {
            const __m128d a = _mm_loadu_pd(x + t + k), b = _mm_loadu_pd(x + t + k + d);
            const __m128d first = _mm_or_pd(_mm_cmplt_pd(b, a), _mm_and_pd(_mm_cmpord_pd(b, b), _mm_cmpunord_pd(a, a)));
            word |= static_cast<uint64_t>(_mm_movemask_pd(first)) << k;
        }
#else
        for (std::size_t k = 0; k < 64; ++k) word |= static_cast<uint64_t>(before(x[t + k + d], x[t + k])) << k;
#endif
        out[t / 64] = word;
    }
    uint64_t word = 0;
    for (std::size_t k = 0; t + k < count; ++k) word |= static_cast<uint64_t>(before(x[t + k + d], x[t + k])) << k;
    out[t / 64] = word;
    out[t / 64 + 1] = 0;
}

// Ranks windows block by block: every comparison of two values is made once, for all windows that hold both.
template <std::size_t M, class I>
void fill_coded(std::span<const double> data, LargeVector<I>& idx)
{
    static const std::vector<uint16_t> table = coded_rank_table<M>();
    constexpr std::size_t kBlock = 4096, kWords = kBlock / 64 + 2;
    const std::size_t windows = idx.size();
    std::array<std::array<uint64_t, kWords>, M> bits;  // bits[d]: lag d
    for (std::size_t b0 = 0; b0 < windows; b0 += kBlock) {
        const std::size_t nb = std::min(kBlock, windows - b0);
        for (std::size_t d = 1; d < M; ++d) later_first_bits(data.data() + b0, d, nb + M - 1 - d, bits[d].data());
        for (std::size_t i = 0; i < nb; ++i) {
            std::size_t code = 0;
            for (std::size_t d = 1; d < M; ++d) {
                uint64_t chunk;  // bits i .. i + 63 of lag d, read through the byte holding bit i
                std::memcpy(&chunk, reinterpret_cast<const unsigned char*>(bits[d].data()) + i / 8, sizeof chunk);
                code |= static_cast<std::size_t>((chunk >> (i % 8)) & ((1u << (M - d)) - 1)) << lag_offset<M>(d);
            }
            idx[b0 + i] = static_cast<I>(table[code]);
        }
    }
}

template <std::size_t M, class I>
void fill_indices(std::span<const double> data, std::size_t m, LargeVector<I>& idx)
{
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<I>(window_index<M>(data.data() + i, m));
}

// Pattern index of every window, in window order.
template <class I = uint64_t>
LargeVector<I> window_indices(std::span<const double> data, std::size_t m)
{
    LargeVector<I> idx(data.size() - m + 1);
    static_assert(kMaxDimCoded == 6);
    switch (m) {
    case 2: fill_coded<2>(data, idx); break;
    case 3: fill_coded<3>(data, idx); break;
    case 4: fill_coded<4>(data, idx); break;
    case 5: fill_coded<5>(data, idx); break;
    case 6: fill_coded<6>(data, idx); break;
    default: fill_indices<0>(data, m, idx); break;
    }
    return idx;
}

void backtrack(uint32_t m, std::vector<uint32_t>& cur, std::vector<bool>& used,
               std::vector<std::vector<uint32_t>>& out)
{
    if (cur.size() == m) {
        out.push_back(cur);
        return;
    }
    for (uint32_t v = 1; v <= m; ++v)
        if (!used[v]) {
            used[v] = true;
            cur.push_back(v);
            backtrack(m, cur, used, out);
            cur.pop_back();
            used[v] = false;
        }
}

}  // namespace

std::vector<uint32_t> calculate_permutation_pattern(std::span<const double> window)
{
    const std::size_t m = window.size();
    std::vector<uint32_t> pos(m);
    std::iota(pos.begin(), pos.end(), 0u);
    // Insertion sort: stable, and m is small.
    for (std::size_t i = 1; i < m; ++i) {
        const uint32_t p = pos[i];
        std::size_t j = i;
        while (j > 0 && before(window[p], window[pos[j - 1]])) {
            pos[j] = pos[j - 1];
            --j;
        }
        pos[j] = p;
    }
    for (auto& p : pos) ++p;
    return pos;
}

std::vector<std::vector<uint32_t>> generate_permutations(uint32_t m)
{
    std::vector<std::vector<uint32_t>> out;
    std::vector<uint32_t> cur;
    std::vector<bool> used(m + 1, false);
    backtrack(m, cur, used, out);
    return out;
}

uint64_t pattern_index(std::span<const uint32_t> p)
{
    const std::size_t m = p.size();
    uint64_t rank = 0;
    for (std::size_t k = 0; k < m; ++k) {
        uint64_t smaller_after = 0;
        for (std::size_t j = k + 1; j < m; ++j) smaller_after += p[j] < p[k];
        rank = rank * (m - k) + smaller_after;
    }
    return rank;
}

namespace {

// I_ord for windows too long for a 64-bit pattern rank (m! >= 2^64): each window's pattern is kept whole, the
// windows are sorted by their patterns (lexicographic, the order of the ranks) and every distinct pattern meets
// its reverse by binary search. Memory grows with the windows times m, never with m!.
Result<double> static_simple_long(std::span<const double> data, std::size_t m)
{
    const std::size_t windows = data.size() - m + 1;
    const uint64_t cells = saturating_mul(windows, m);
    QV_TRY_STATUS(check_allocation("窗口序数模式表", cells, sizeof(uint32_t)));
    QV_ASSIGN_OR_RETURN(std::vector<uint32_t> patterns, try_vector<uint32_t>("窗口序数模式表", cells));
    QV_ASSIGN_OR_RETURN(std::vector<std::size_t> order, try_vector<std::size_t>("窗口顺序", windows));
    std::vector<uint32_t> pos(m);
    for (std::size_t w = 0; w < windows; ++w) {
        const double* x = data.data() + w;
        std::iota(pos.begin(), pos.end(), 0u);
        std::stable_sort(pos.begin(), pos.end(), [x](uint32_t a, uint32_t b) { return before(x[a], x[b]); });
        for (std::size_t k = 0; k < m; ++k) patterns[w * m + k] = pos[k] + 1;
    }
    auto pattern = [&](std::size_t w) { return patterns.data() + w * m; };
    auto less = [&](const uint32_t* a, const uint32_t* b) { return std::lexicographical_compare(a, a + m, b, b + m); };
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(pattern(a), pattern(b)); });
    // Distinct patterns in ascending order, each with its window count.
    std::vector<std::pair<std::size_t, double>> counts;
    for (std::size_t i = 0; i < windows;) {
        std::size_t j = i + 1;
        while (j < windows && std::equal(pattern(order[i]), pattern(order[i]) + m, pattern(order[j]))) ++j;
        counts.emplace_back(order[i], static_cast<double>(j - i));
        i = j;
    }
    const auto w = static_cast<double>(windows);
    std::vector<uint32_t> rev(m);
    double sum = 0.0;
    for (const auto& [first, c] : counts) {
        const uint32_t* p = pattern(first);
        for (std::size_t k = 0; k < m; ++k) rev[k] = static_cast<uint32_t>(m + 1) - p[k];
        const auto it = std::lower_bound(counts.begin(), counts.end(), rev.data(),
                                         [&](const auto& a, const uint32_t* b) { return less(pattern(a.first), b); });
        const bool found = it != counts.end() && std::equal(rev.begin(), rev.end(), pattern(it->first));
        sum += std::fabs(c / w - (found ? it->second : 0.0) / w);
    }
    return 0.5 * sum;
}

}  // namespace

Result<double> static_simple(std::span<const double> data, uint64_t m)
{
    QV_TRY_STATUS(check_dim(m, UINT64_MAX));
    if (data.size() < m) return kNaN;
    if (m > kMaxDimSimple) return static_simple_long(data, static_cast<std::size_t>(m));
    auto idx = window_indices(data, m);
    const auto w = static_cast<double>(idx.size());
    const uint64_t last = factorial(m) - 1;
    // Observed patterns in ascending index order with their counts: a dense table while m! is small,
    // else the sorted indices (memory then grows with the windows, not with m!).
    std::vector<std::pair<uint64_t, double>> counts;
    if (m <= kMaxDimStaticDetailed) {
        std::vector<uint64_t> dense(last + 1, 0);
        for (uint64_t a : idx) ++dense[a];
        for (uint64_t a = 0; a <= last; ++a)
            if (dense[a] > 0) counts.emplace_back(a, static_cast<double>(dense[a]));
    } else {
        std::sort(idx.begin(), idx.end());
        for (std::size_t i = 0; i < idx.size();) {
            std::size_t j = i;
            while (j < idx.size() && idx[j] == idx[i]) ++j;
            counts.emplace_back(idx[i], static_cast<double>(j - i));
            i = j;
        }
    }
    double sum = 0.0;
    for (const auto& [pat, c] : counts) {
        const uint64_t rev = last - pat;
        const auto it = std::lower_bound(counts.begin(), counts.end(), std::make_pair(rev, 0.0),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const double c_rev = (it != counts.end() && it->first == rev) ? it->second : 0.0;
        sum += std::fabs(c / w - c_rev / w);
    }
    return 0.5 * sum;
}

Result<StaticDetail> static_detailed(std::span<const double> data, uint64_t m)
{
    QV_TRY_STATUS(check_dim(m, kMaxDimStaticDetailed));
    if (data.size() < m) return value_error(kTooShort);
    const auto idx = window_indices<uint32_t>(data, m);
    const std::size_t n = data.size();
    const auto w = static_cast<double>(idx.size());
    const uint64_t k = factorial(m);
    std::vector<uint64_t> count(k, 0);
    if (k <= kSmallTable) {
        // Four interleaved tables, so runs of one pattern do not wait on the previous increment.
        std::vector<uint64_t> part(4 * k, 0);
        std::size_t i = 0;
        for (; i + 4 <= idx.size(); i += 4)
            for (std::size_t l = 0; l < 4; ++l) ++part[l * k + idx[i + l]];
        for (; i < idx.size(); ++i) ++part[idx[i]];
        for (uint64_t j = 0; j < k; ++j) count[j] = part[j] + part[k + j] + part[2 * k + j] + part[3 * k + j];
    } else {
        for (uint32_t a : idx) ++count[a];
    }
    StaticDetail d;
    auto& P = d.pattern_frequency_all;
    P.resize(k);
    for (uint64_t j = 0; j < k; ++j) P[j] = count[j] == 0 ? 0.0 : static_cast<double>(count[j]) / w;
    auto prev = [&](uint64_t j) { return P[k - 1 - j]; };
    double diff = 0.0, h = 0.0, kl = 0.0;
    bool kl_inf = false;
    for (uint64_t j = 0; j < k; ++j) {
        diff += std::fabs(P[j] - prev(j));
        if (P[j] > 0) {
            h -= P[j] * std::log(P[j]);
            if (!kl_inf) {
                if (prev(j) == 0.0)
                    kl_inf = true;
                else
                    kl += P[j] * std::log(P[j] / prev(j));
            }
        } else {
            ++d.forbidden_count;
        }
    }
    d.i_ord = 0.5 * diff;
    d.permutation_entropy = h;
    d.normalized_permutation_entropy = h / std::log(static_cast<double>(k));
    d.forbidden_ratio = static_cast<double>(d.forbidden_count) / static_cast<double>(k);
    d.kl_divergence = kl_inf ? std::numeric_limits<double>::infinity() : kl;
    auto bias = [](double pa, double pr) { return pa + pr > 0 ? pa / (pa + pr) - 0.5 : 0.0; };
    // Window i's values go to its last position, i + m - 1; the first m - 1 positions stay NaN.
    const std::size_t lead = m - 1;
    for (auto* v : {&d.local, &d.local_signed, &d.relative_bias, &d.pattern_frequencies}) {
        v->resize(n);
        std::fill_n(v->data(), lead, kNaN);
    }
    double* loc = d.local.data() + lead;
    double* sgn = d.local_signed.data() + lead;
    double* rel = d.relative_bias.data() + lead;
    double* freq = d.pattern_frequencies.data() + lead;
    if (k <= kSmallTable) {
        struct Values {
            double loc, sgn, rel, freq;
        };
        std::vector<Values> table(k);
        for (uint64_t a = 0; a < k; ++a) table[a] = {std::fabs(P[a] - prev(a)), P[a] - prev(a), bias(P[a], prev(a)), P[a]};
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const Values& v = table[idx[i]];
            loc[i] = v.loc;
            sgn[i] = v.sgn;
            rel[i] = v.rel;
            freq[i] = v.freq;
        }
    } else {
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const double pa = P[idx[i]], pr = prev(idx[i]);
            loc[i] = std::fabs(pa - pr);
            sgn[i] = pa - pr;
            rel[i] = bias(pa, pr);
            freq[i] = pa;
        }
    }
    return d;
}

Result<double> transfer_simple(std::span<const double> data, uint64_t m)
{
    QV_TRY_STATUS(check_dim(m, kMaxDimSimple));
    if (data.size() < m) return kNaN;
    const auto idx = window_indices(data, m);
    // Sparse transition counts: a pair with no transition either way has zero flow and adds nothing.
    std::map<std::pair<uint64_t, uint64_t>, double> count;
    std::map<uint64_t, double> row;
    for (std::size_t j = 0; j + 1 < idx.size(); ++j) {
        count[{idx[j], idx[j + 1]}] += 1.0;
        row[idx[j]] += 1.0;
    }
    const auto total = static_cast<double>(idx.size() - 1);
    if (row.empty()) return 0.0;
    auto flow_part = [&](uint64_t a, uint64_t b) {  // pi[a] * T[a][b]
        const auto it = count.find({a, b});
        if (it == count.end()) return 0.0;
        const double r = row.at(a);
        return (r / total) * (it->second / r);
    };
    // Ordered pairs (a, b) of patterns with pi > 0 having a transition in either direction, ascending.
    std::map<std::pair<uint64_t, uint64_t>, bool> pairs;
    for (const auto& [ab, c] : count) {
        const auto [a, b] = ab;
        if (row.count(a) && row.count(b)) {
            pairs[{a, b}] = true;
            pairs[{b, a}] = true;
        }
    }
    double sum = 0.0;
    for (const auto& [ab, unused] : pairs) {
        const auto [a, b] = ab;
        sum += std::fabs(flow_part(a, b) - flow_part(b, a));
    }
    return 0.5 * sum;
}

Result<TransferDetail> transfer_detailed(std::span<const double> data, uint64_t m)
{
    QV_TRY_STATUS(check_dim(m, kMaxDimTransferDetailed));
    if (data.size() < m) return value_error(kTooShort);
    const auto idx = window_indices(data, m);
    const std::size_t n = data.size();
    const std::size_t k = factorial(m);
    std::vector<uint64_t> c(k * k, 0);
    std::vector<uint64_t> r(k, 0);
    for (std::size_t j = 0; j + 1 < idx.size(); ++j) {
        ++c[idx[j] * k + idx[j + 1]];
        ++r[idx[j]];
    }
    const uint64_t total = idx.size() - 1;
    TransferDetail d;
    auto& T = d.transition;
    T.assign(k * k, 0.0);
    d.stationary.assign(k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        if (r[a] == 0) continue;
        for (std::size_t b = 0; b < k; ++b) T[a * k + b] = static_cast<double>(c[a * k + b]) / static_cast<double>(r[a]);
        d.stationary[a] = static_cast<double>(r[a]) / static_cast<double>(total);
    }
    c = {};
    const auto& pi = d.stationary;
    auto flow = [&](std::size_t a, std::size_t b) { return pi[a] * T[a * k + b] - pi[b] * T[b * k + a]; };
    double sum = 0.0, rate = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b) sum += std::fabs(flow(a, b));
        if (pi[a] > 0) {
            double h = 0.0;
            for (std::size_t b = 0; b < k; ++b) {
                const double t = T[a * k + b];
                if (t > 0) h -= t * std::log(t);
            }
            rate += pi[a] * h;
        }
    }
    d.i_trans = 0.5 * sum;
    d.entropy_rate = rate;
    d.flow_differences.assign(n, kNaN);
    d.flow_direction.assign(n, kNaN);
    for (std::size_t j = 0; j + 1 < idx.size(); ++j) {
        const double f = flow(idx[j], idx[j + 1]);
        d.flow_differences[m + j] = std::fabs(f);
        d.flow_direction[m + j] = f;
    }
    return d;
}

}  // namespace qv::time_irreversibility
