/*
 * Binarises a series at a quantile threshold. Over a window of P = window_size + max_lag symbols,
 * it measures how much knowing the previous L symbols lowers the entropy of the next one, for L
 * from 1 to K = min(max_lag, 32). window_gains gives each gain as marginal entropy minus
 * conditional entropy, and effective_memory picks the smallest L whose gain reaches
 * threshold_ratio times the largest gain. for_each_window drives the rolling functions: it
 * binarises the whole series once, then visits t = P, P + step, ... and passes the P symbols
 * before t. gain_table lays the gains out as an n by max_lag table.
 */
#include "effective_memory_length.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace qv::effective_memory_length {

namespace {

constexpr const char* kStepZero = "step必须大于0";

// Window length window_size + max_lag, saturated so that a huge sum reads as "longer than any series".
uint64_t window_length(const Params& p)
{
    // If the sum wraps it comes out smaller than window_size, and UINT64_MAX is returned instead.
    const uint64_t s = p.window_size + p.max_lag;
    return s < p.window_size ? UINT64_MAX : s;
}

// A window of P symbols plus at least one value after it are needed. The UINT64_MAX test comes
// first, so P + 1 cannot wrap.
bool too_short(std::size_t n, uint64_t P) { return P == UINT64_MAX || n < P + 1; }

Status check_lag(const Params& p)
{
    if (p.max_lag > kMaxLag) return value_error("max_lag不能超过" + std::to_string(kMaxLag));
    return ok();
}

Status check_step(const Params& p)
{
    if (p.step == 0) return value_error(kStepZero);
    return ok();
}

double binary_entropy(double n0, double n1)
{
    const double n = n0 + n1;
    double h = 0.0;
    // Empty counts are skipped, taking 0 · log 0 as 0; n0 = n1 = 2 gives 1 bit.
    if (n0 > 0) h -= (n0 / n) * std::log2(n0 / n);
    if (n1 > 0) h -= (n1 / n) * std::log2(n1 / n);
    return h;
}

double marginal_entropy(const uint8_t* w, std::size_t P)
{
    std::size_t ones = 0;
    for (std::size_t j = 0; j < P; ++j) ones += w[j];
    const double p = static_cast<double>(ones) / static_cast<double>(P);
    if (p == 0.0 || p == 1.0) return 0.0;
    return -p * std::log2(p) - (1 - p) * std::log2(1 - p);
}

double order1_entropy(const uint8_t* w, std::size_t P)
{
    double t[2][2] = {{0, 0}, {0, 0}};
    // t[a][b] counts transitions from a to b. The P - 1 transitions form the total, so P ≥ 2 is
    // needed, which L < P guarantees when L is 1.
    for (std::size_t j = 1; j < P; ++j) t[w[j - 1]][w[j]] += 1.0;
    const double total = static_cast<double>(P - 1);
    double ce = 0.0;
    for (int s = 0; s < 2; ++s) {
        const double ns = t[s][0] + t[s][1];
        if (ns > 0) ce += (ns / total) * binary_entropy(t[s][0], t[s][1]);
    }
    return ce;
}

// Context codes (w[j-L] most significant) paired with the next symbol: code * 2 + next.
std::vector<uint64_t> context_pairs(const uint8_t* w, std::size_t P, std::size_t L)
{
    std::vector<uint64_t> out;
    out.reserve(P - L);
    // Callers keep L ≤ kMaxOrder = 32, so the shift stays below 64. Example with L = 2 and w = 1,
    // 0, 1, 1: ctx starts at 2, the pairs are 5 and then 3, and ctx ends at 3.
    const uint64_t mask = (uint64_t{1} << L) - 1;
    uint64_t ctx = 0;
    for (std::size_t j = 0; j < L; ++j) ctx = (ctx << 1) | w[j];
    for (std::size_t j = L; j < P; ++j) {
        out.push_back(ctx << 1 | w[j]);
        ctx = ((ctx << 1) | w[j]) & mask;
    }
    return out;
}

// Sums over contexts in ascending context order, as a dense table would.
double entropy_from_sorted_pairs(std::vector<uint64_t>& pairs, std::size_t samples)
{
    std::sort(pairs.begin(), pairs.end());
    double ce = 0.0;
    for (std::size_t i = 0; i < pairs.size();) {
        // pair >> 1 is the context and the low bit is the next symbol, so after sorting each
        // context's entries sit together, zeros before ones.
        const uint64_t ctx = pairs[i] >> 1;
        double n[2] = {0, 0};
        while (i < pairs.size() && (pairs[i] >> 1) == ctx) n[pairs[i++] & 1] += 1.0;
        ce += ((n[0] + n[1]) / static_cast<double>(samples)) * binary_entropy(n[0], n[1]);
    }
    return ce;
}

double effective_memory(const std::vector<double>& gains, const Params& p)
{
    // A max_lag of 0 gives 0. When no gain is positive, or none reaches threshold_ratio · g, the
    // result is max_lag. With gains 0.1, 0.3, 0.32 and ratio 0.9 the limit is 0.288, so L = 2.
    if (p.max_lag == 0) return 0.0;
    double g = 0.0;
    for (double x : gains) g = std::max(g, x);
    if (g <= 0) return static_cast<double>(p.max_lag);
    for (std::size_t L = 1; L <= gains.size(); ++L)
        if (gains[L - 1] >= p.threshold_ratio * g) return static_cast<double>(L);
    return static_cast<double>(p.max_lag);
}

// Orders beyond kMaxOrder are never evaluated, so gain columns past 32 stay 0 in the tables.
std::size_t order_count(const Params& p) { return static_cast<std::size_t>(std::min(p.max_lag, kMaxOrder)); }

std::vector<double> window_gains(const uint8_t* w, std::size_t P, std::size_t K)
{
    const double h = marginal_entropy(w, P);
    std::vector<double> g(K);
    for (std::size_t L = 1; L <= K; ++L) g[L - 1] = h - compute_conditional_entropy_fast(w, P, L);
    return g;
}

// Calls f(t, window, P) for t = P, P + step, ... below n, the window being the P binarised values before t;
// nothing when the series is shorter than one window and the value after it. The series is binarised once.
template <class F>
void for_each_window(std::span<const double> data, const Params& p, F&& f)
{
    const std::size_t n = data.size();
    const uint64_t P = window_length(p);
    if (too_short(n, P)) return;
    const auto b = discretize_binary(data, p.quantile);
    for (std::size_t t = P; t < n; t += p.step) {
        f(t, b.data() + (t - P), P);
        // n - t ≤ step means t + step ≥ n. With n = 10, P = 4 and step 3, t visits 4 and 7.
        if (n - t <= p.step) break;  // t + step would pass n (or wrap)
    }
}

// The (n, max_lag) gain table, zero where no window is evaluated; row(window, P, K, out_row) fills the first K
// columns of a window's row.
template <class Row>
Result<std::vector<double>> gain_table(std::span<const double> data, const Params& p, Row&& row)
{
    QV_TRY_STATUS(check_step(p));
    QV_TRY_STATUS(check_lag(p));
    const std::size_t cols = p.max_lag;
    // Row t holds the window that ends just before t. Rows never visited, and columns from K on,
    // stay 0.
    std::vector<double> out(data.size() * cols, 0.0);
    const std::size_t K = order_count(p);
    for_each_window(data, p, [&](std::size_t t, const uint8_t* w, uint64_t P) { row(w, P, K, out.data() + t * cols); });
    return out;
}

}  // namespace

std::vector<uint8_t> discretize_binary(std::span<const double> data, double quantile)
{
    const std::size_t n = data.size();
    if (n == 0) return {};
    std::vector<double> sorted(data.begin(), data.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const double q = std::isnan(quantile) ? 0.0 : std::clamp(quantile, 0.0, 1.0);
    // Example: data 3, 1, 4, 2 with q = 0.5 sorts to 1, 2, 3, 4, so pos is 2, the threshold is 3
    // and the bits are 0, 0, 1, 0. A value equal to the threshold maps to 0.
    const auto pos = std::min(static_cast<std::size_t>(std::floor(q * static_cast<double>(n))), n - 1);
    const double thr = sorted[pos];
    std::vector<uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = data[i] > thr ? 1 : 0;
    return b;
}

double compute_conditional_entropy_fast(const uint8_t* w, std::size_t P, std::size_t L)
{
    // When no context is followed by a next symbol, the entropy is 0, and the gain becomes the
    // marginal entropy.
    if (L >= P) return 0.0;
    if (L == 1) return order1_entropy(w, P);
    const uint64_t mask = (uint64_t{1} << L) - 1;
    uint64_t ctx = 0;
    for (std::size_t j = 0; j < L; ++j) ctx = (ctx << 1) | w[j];
    // Only contexts that occur are stored, and the sum follows the map's iteration order.
    std::unordered_map<uint64_t, double> nc, np;
    nc.reserve(256);
    np.reserve(512);
    for (std::size_t j = L; j < P; ++j) {
        nc[ctx] += 1.0;
        np[ctx << 1 | w[j]] += 1.0;
        ctx = ((ctx << 1) | w[j]) & mask;
    }
    const auto total = static_cast<double>(P - L);
    double ce = 0.0;
    for (const auto& [c, count] : nc) {
        const auto i0 = np.find(c << 1), i1 = np.find(c << 1 | 1);
        ce += (count / total) * binary_entropy(i0 == np.end() ? 0.0 : i0->second, i1 == np.end() ? 0.0 : i1->second);
    }
    return ce;
}

Result<double> calculate_effective_memory_length(std::span<const double> data, const Params& p)
{
    const uint64_t P = window_length(p);
    if (too_short(data.size(), P)) return 0.0;
    const auto b = discretize_binary(data, p.quantile);
    // Uses the last P symbols, including the final value, whereas the rolling functions use the P
    // symbols before t.
    const uint8_t* w = b.data() + (b.size() - P);
    return effective_memory(window_gains(w, P, order_count(p)), p);
}

Result<std::vector<double>> rolling_effective_memory_length(std::span<const double> data, const Params& p)
{
    QV_TRY_STATUS(check_step(p));
    const std::size_t n = data.size();
    std::vector<double> out(n, 0.0);
    for_each_window(data, p, [&](std::size_t t, const uint8_t* w, uint64_t P) {
        out[t] = effective_memory(window_gains(w, P, order_count(p)), p);
    });
    return out;
}

Result<std::vector<double>> rolling_information_gain(std::span<const double> data, const Params& p)
{
    return gain_table(data, p, [](const uint8_t* w, uint64_t P, std::size_t K, double* row) {
        const auto g = window_gains(w, P, K);
        std::copy(g.begin(), g.end(), row);
    });
}

Result<std::vector<double>> rolling_information_gain_fast(std::span<const double> data, const Params& p)
{
    std::vector<double> ctx_count, pair_count;
    // The counter vectors are captured by reference and reused across windows; assign resets them
    // for each order.
    return gain_table(data, p, [&](const uint8_t* w, uint64_t P, std::size_t K, double* row) {
        const double h = marginal_entropy(w, P);
        // Since P = window_size + max_lag ≥ K, this case arises only when window_size is 0 and
        // max_lag ≤ 32. Every entry of the row is then h.
        if (K >= P) {
            std::fill(row, row + K, h);
            return;
        }
        for (std::size_t L = 1; L <= K; ++L) {
            const std::size_t samples = P - L;
            double ce = 0.0;
            // The dense tables hold 2^L context counters and 2^(L+1) pair counters, which at L =
            // 16 is 65 536 and 131 072.
            if (L <= kDenseOrderMax) {
                const std::size_t size = std::size_t{1} << L;
                ctx_count.assign(size, 0.0);
                pair_count.assign(2 * size, 0.0);
                const uint64_t mask = size - 1;
                uint64_t ctx = 0;
                for (std::size_t j = 0; j < L; ++j) ctx = (ctx << 1) | w[j];
                for (std::size_t j = L; j < P; ++j) {
                    ctx_count[ctx] += 1.0;
                    pair_count[ctx << 1 | w[j]] += 1.0;
                    ctx = ((ctx << 1) | w[j]) & mask;
                }
                for (std::size_t c = 0; c < size; ++c)
                    if (ctx_count[c] > 0)
                        ce += (ctx_count[c] / static_cast<double>(samples)) *
                              binary_entropy(pair_count[2 * c], pair_count[2 * c + 1]);
            } else {
                // Sorted counting gives the dense table's values in its order without 2^L counters.
                auto pairs = context_pairs(w, P, L);
                ce = entropy_from_sorted_pairs(pairs, samples);
            }
            row[L - 1] = h - ce;
        }
    });
}

}  // namespace qv::effective_memory_length
