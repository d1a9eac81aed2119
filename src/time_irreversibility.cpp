#include "time_irreversibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

namespace qv::time_irreversibility {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Pattern index of one window without allocating or branching on the data: each value's place in the stable
// order is counted by comparisons (earlier equal values come first), the places are inverted into the
// pattern, and the pattern's Lehmer rank is its lexicographic index. M > 0 fixes m at compile time.
template <std::size_t M>
uint64_t window_index(const double* w, std::size_t m_runtime)
{
    const std::size_t m = M > 0 ? M : m_runtime;
    std::array<uint32_t, (M > 0 ? M : kMaxDimSimple)> pos{};
    for (std::size_t i = 0; i < m; ++i) {
        uint32_t place = 0;
        for (std::size_t j = 0; j < i; ++j) place += !before(w[i], w[j]);
        for (std::size_t j = i + 1; j < m; ++j) place += before(w[j], w[i]);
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

template <std::size_t M>
void fill_indices(std::span<const double> data, std::size_t m, std::vector<uint64_t>& idx)
{
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = window_index<M>(data.data() + i, m);
}

// Pattern index of every window, in window order.
std::vector<uint64_t> window_indices(std::span<const double> data, std::size_t m)
{
    std::vector<uint64_t> idx(data.size() - m + 1);
    switch (m) {
    case 2: fill_indices<2>(data, m, idx); break;
    case 3: fill_indices<3>(data, m, idx); break;
    case 4: fill_indices<4>(data, m, idx); break;
    case 5: fill_indices<5>(data, m, idx); break;
    case 6: fill_indices<6>(data, m, idx); break;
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

Result<double> static_simple(std::span<const double> data, uint64_t m)
{
    QV_TRY_STATUS(check_dim(m, kMaxDimSimple));
    if (data.size() < m) return kNaN;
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
    const auto idx = window_indices(data, m);
    const std::size_t n = data.size();
    const auto w = static_cast<double>(idx.size());
    const uint64_t k = factorial(m);
    std::vector<uint64_t> count(k, 0);
    for (uint64_t a : idx) ++count[a];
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
    d.local.assign(n, kNaN);
    d.local_signed.assign(n, kNaN);
    d.relative_bias.assign(n, kNaN);
    d.pattern_frequencies.assign(n, kNaN);
    for (std::size_t i = 0; i < idx.size(); ++i) {
        const uint64_t a = idx[i];
        const double pa = P[a], pr = prev(a);
        const std::size_t at = i + m - 1;
        d.local[at] = std::fabs(pa - pr);
        d.local_signed[at] = pa - pr;
        d.relative_bias[at] = pa + pr > 0 ? pa / (pa + pr) - 0.5 : 0.0;
        d.pattern_frequencies[at] = pa;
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
