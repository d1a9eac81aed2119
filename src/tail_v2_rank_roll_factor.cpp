/*
 * Builds the rank-and-roll block. Each date's row is ranked with ties averaged, then each stock's
 * rank column is swept once per window to give the trailing mean, max, min and sample standard
 * deviation. Ranking runs in parallel over dates and the sweeps run over stocks; each task writes
 * only its own row or column slots. Results are interleaved so that the K layers of one (date,
 * stock) sit next to each other.
 */
#include "tail_v2_rank_roll_factor.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

#include "common/pool.hpp"

namespace qv::tail_v2 {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Four length-T series for one stock and one window, left NaN wherever the window holds too few
// valid ranks.
struct ColumnStats {
    std::vector<float> s[4];  // mean, max, min, std
};

// One trailing-window pass down a column: running count and sums for mean and deviation,
// monotonic queues for the extremes.
void rolling_stats_for_column(const std::vector<float>& ranks, size_t T, size_t N, size_t col, uint64_t w,
                              uint64_t min_periods, ColumnStats& out)
{
    for (auto& v : out.s) v.assign(T, kNaNf);
    std::deque<std::pair<size_t, float>> qmax, qmin;
    uint64_t c = 0;
    double S = 0.0, Q = 0.0;
    for (size_t t = 0; t < T; ++t) {
        const float x = ranks[t * N + col];
        // A new value evicts from the back of each queue every entry it dominates, so each front
        // holds the window's extreme; NaN ranks enter neither the queues nor the sums.
        if (!std::isnan(x)) {
            while (!qmax.empty() && qmax.back().second <= x) qmax.pop_back();
            qmax.emplace_back(t, x);
            while (!qmin.empty() && qmin.back().second >= x) qmin.pop_back();
            qmin.emplace_back(t, x);
            ++c;
            S += static_cast<double>(x);
            Q += static_cast<double>(x) * static_cast<double>(x);
        }
        // The row w steps back leaves the window: with w = 3 at t = 4, row 1 is removed and rows
        // 2..4 remain.
        if (t >= w) {
            const float y = ranks[(t - w) * N + col];
            if (!std::isnan(y)) {
                --c;
                S -= static_cast<double>(y);
                Q -= static_cast<double>(y) * static_cast<double>(y);
            }
        }
        // Rows below t + 1 - w have left the window (none while t + 1 < w).
        const size_t first = t + 1 >= w ? static_cast<size_t>(t + 1 - w) : 0;
        while (!qmax.empty() && qmax.front().first < first) qmax.pop_front();
        while (!qmin.empty() && qmin.front().first < first) qmin.pop_front();
        if (c >= min_periods) {
            const double cd = static_cast<double>(c);
            out.s[0][t] = static_cast<float>(S / cd);
            out.s[1][t] = qmax.empty() ? kNaNf : qmax.front().second;
            out.s[2][t] = qmin.empty() ? kNaNf : qmin.front().second;
            // The sample deviation uses n - 1 and is formed only for two or more values; rounding
            // that pushes the sum of squared deviations below zero is clamped to 0.
            if (c > 1) out.s[3][t] = static_cast<float>(std::sqrt(std::max(0.0, (Q - S * S / cd) / (cd - 1.0))));
        }
    }
}

}  // namespace

std::vector<float> rank_average_row(const float* row, size_t n)
{
    std::vector<std::pair<float, uint32_t>> pairs;
    pairs.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (row[i] == row[i]) pairs.emplace_back(row[i], static_cast<uint32_t>(i));
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> out(n, kNaNf);
    for (size_t a = 0; a < pairs.size();) {
        size_t b = a + 1;
        while (b < pairs.size() && pairs[b].first == pairs[a].first) ++b;
        // A tie group at sorted positions a..b-1 gets the mean of ranks a+1..b: the values {3, 1,
        // 3} rank as 2.5, 1, 2.5.
        const float r = static_cast<float>((static_cast<double>(a) + 1.0 + static_cast<double>(b)) / 2.0);
        for (size_t k = a; k < b; ++k) out[pairs[k].second] = r;
        a = b;
    }
    return out;
}

Result<std::vector<float>> rank_roll_block_f32_with_parallel(const float* data, size_t T, size_t N,
                                                             const std::vector<uint64_t>& windows, bool parallel)
{
    const size_t K = 1 + 4 * windows.size();
    // Any zero window fails the whole call before ranking starts.
    for (uint64_t w : windows)
        if (w == 0) return value_error(kZeroWindow);
    std::vector<float> ranks(T * N, kNaNf);
    auto rank_row = [&](size_t t) {
        auto r = rank_average_row(data + t * N, N);
        std::copy(r.begin(), r.end(), ranks.begin() + static_cast<std::ptrdiff_t>(t * N));
    };
    if (parallel && N > 0) pool::shared_arena().parallel_for(0, T, rank_row);
    else
        for (size_t t = 0; t < T; ++t) rank_row(t);
    std::vector<float> out(T * N * K);
    // Element (t, n) of layer k sits at (t*N + n)*K + k.
    auto put_layer = [&](size_t k, size_t t, size_t n, float v) { out[(t * N + n) * K + k] = v; };
    for (size_t t = 0; t < T; ++t)
        for (size_t n = 0; n < N; ++n) put_layer(0, t, n, ranks[t * N + n]);
    for (size_t wi = 0; wi < windows.size(); ++wi) {
        const uint64_t w = windows[wi];
        // At least half the window must hold valid ranks, and never fewer than one: w = 5 needs 2,
        // and w = 1 needs 1.
        const uint64_t mp = std::max<uint64_t>(1, w / 2);
        auto column = [&](size_t n) {
            ColumnStats st;
            rolling_stats_for_column(ranks, T, N, n, w, mp, st);
            for (size_t s = 0; s < 4; ++s)
                for (size_t t = 0; t < T; ++t) put_layer(1 + 4 * wi + s, t, n, st.s[s][t]);
        };
        if (parallel) pool::shared_arena().parallel_for(0, N, column);
        else
            for (size_t n = 0; n < N; ++n) column(n);
    }
    return out;
}

}  // namespace qv::tail_v2
