/*
 * Turns the per-minute bars of a peer universe into cross-sectional role features of one target
 * symbol. precompute_universe fills each symbol's 239-minute grid and derives six per-minute
 * matrices plus trade bursts for windows 3, 5 and 8. compute_role_features ranks eight of these
 * across symbols each minute, picks the target's most similar peers by cosine of rank vectors and
 * marks hot symbols by a heat quantile. From peers, heat and hot shares it builds one variant's
 * vector series and scalars, and the name functions prefix each base name with every variant's
 * name.
 */
#include "personalized_meeting_features/role_features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace qv::meeting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Guard added to denominators so empty minutes give finite ratios.
constexpr double kTiny = 1e-6;
// Sorted values closer than this to the first value of a group share one rank.
constexpr double kRankTie = 1e-12;
// Share of a minute's peers that must be hot for a relay to continue.
constexpr double kHotShare = 0.3;

constexpr std::array<const char*, kScalarCount> kScalarNames = {
    "cwalk_peer_stability",        "cwalk_peer_cohesion",         "cwalk_herd_peak",
    "cwalk_loneliness",            "cwalk_leader_rate",           "cwalk_follower_rate",
    "cwalk_false_start_rate",      "cwalk_relay_length",          "cwalk_theme_turnover",
    "cwalk_return_to_open_theme",  "cwalk_latent_consensus",      "cwalk_solo_surge",
    "cwalk_reverse_clearheaded",   "cwalk_late_confirmation",     "cwalk_market_heat_mean",
    "cwalk_market_heat_tail",      "cwalk_peer_cohesion_std",     "cwalk_lone_wolf_streak",
    "cwalk_crowd_sync_ratio",      "cwalk_leader_conviction",     "cwalk_follower_remorse",
    "cwalk_false_start_amplitude", "cwalk_relay_depth_max",       "cwalk_theme_momentum",
    "cwalk_contradiction_rate",    "cwalk_echo_lag",              "cwalk_dominance_shift",
    "cwalk_group_volatility",      "cwalk_cross_sectional_dispersion", "cwalk_tail_heat_asymmetry"};

constexpr std::array<const char*, kVectorCount> kVectorNames = {
    "cwalk_peer_strength_vector",      "cwalk_self_score_vector",          "cwalk_group_score_vector",
    "cwalk_loneliness_score_vector",   "cwalk_statement_score_vector",     "cwalk_book_imbalance_rank_vector",
    "cwalk_return_gap_vector",         "cwalk_volume_share_vector",        "cwalk_peer_jaccard_vector",
    "cwalk_act_buy_advantage_vector",  "cwalk_trade_burst_gap_vector",     "cwalk_amplitude_ratio_vector",
    "cwalk_turnover_burst_rank_vector", "cwalk_jump_bias_rank_vector",     "cwalk_self_heat_rank_vector",
    "cwalk_group_count_vector",        "cwalk_lead_lag_score_vector",      "cwalk_peer_return_std_vector",
    "cwalk_book_tilt_diff_vector",     "cwalk_volume_weighted_peer_strength_vector"};

// IEEE 754 total order as an integer key (negative NaN first, -0 before +0, positive NaN last).
int64_t total_key(double x) {
    // Negative bit patterns get all non-sign bits flipped, so larger magnitudes become smaller
    // keys and integer order matches float order: -2.0 < -1.0 < -0.0 < +0.0.
    const auto bits = std::bit_cast<int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) {
    // Starting from 0 makes an empty or all-negative input give 0, and NaN entries are never
    // chosen.
    double m = 0.0;
    for (double x : v) m = std::max(m, x);
    return m;
}

// Sample standard deviation (divisor n - 1), 0 below two values.
double sample_std(const std::vector<double>& v) {
    if (v.size() < 2) return 0.0;
    const double m = mean_of(v);
    double ss = 0.0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

// Mean of a row over the minutes [b, e), divided by their count (0 when empty).
double span_mean(std::span<const double> x, size_t b, size_t e) {
    if (e <= b) return 0.0;
    double s = 0.0;
    for (size_t i = b; i < e; ++i) s += x[i];
    return s / static_cast<double>(e - b);
}

// Ratio of each minute to the mean of the last w minutes including itself; the first w - 1 minutes
// divide by the i + 1 values available. Example: w = 3 and x = 1, 1, 4 give at minute 2 a mean of
// 2 and a burst of about 2.
void trailing_burst(const Series& x, uint64_t w, Series& out) {
    double s = 0.0;
    for (size_t i = 0; i < kSlots; ++i) {
        s += x[i];
        if (i >= w) s -= x[i - w];
        const double mean = s / static_cast<double>(std::min<uint64_t>(w, i + 1));
        out[i] = x[i] / (mean + kTiny);
    }
}

size_t set_intersection_size(const std::set<size_t>& a, const std::set<size_t>& b) {
    size_t n = 0;
    for (size_t x : a) n += b.contains(x) ? 1 : 0;
    return n;
}

// Two empty sets give 0 because the union is floored at 1.
double jaccard(const std::set<size_t>& a, const std::set<size_t>& b) {
    const size_t inter = set_intersection_size(a, b);
    const size_t uni = a.size() + b.size() - inter;
    return static_cast<double>(inter) / static_cast<double>(std::max<size_t>(uni, 1));
}

}  // namespace

double quantile_linear(std::span<const double> values, double q) {
    std::vector<double> v;
    v.reserve(values.size());
    for (double x : values)
        if (std::isfinite(x)) v.push_back(x);
    if (v.empty()) return 0.0;
    if (v.size() == 1) return v[0];
    std::sort(v.begin(), v.end(), total_less);
    if (q < 0.0) q = 0.0;
    if (q > 1.0) q = 1.0;
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t i0 = std::isnan(pos) ? 0 : static_cast<size_t>(std::floor(pos));
    const size_t i1 = std::isnan(pos) ? 0 : static_cast<size_t>(std::ceil(pos));
    if (i0 == i1) return v[i0];
    const double f = pos - static_cast<double>(i0);
    return (1.0 - f) * v[i0] + f * v[i1];
}

// Tied values get the mean of their 1-based sorted positions divided by the count: [10, 20, 20,
// 30] gives 0.25, 0.625, 0.625 and 1.0. Ties are measured against a group's first value, and NaNs
// never tie, each keeping its own total-order position.
std::vector<double> rank_pct_average(std::span<const double> values) {
    const size_t m = values.size();
    std::vector<size_t> order(m);
    for (size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return total_less(values[a], values[b]); });
    std::vector<double> out(m);
    size_t b = 0;
    while (b < m) {
        const double first = values[order[b]];
        size_t j = b + 1;
        while (j < m && std::fabs(values[order[j]] - first) < kRankTie) ++j;
        const double rank = static_cast<double>(b + 1 + j) * 0.5 / static_cast<double>(m);
        for (size_t k = b; k < j; ++k) out[order[k]] = rank;
        b = j;
    }
    return out;
}

PrecomputedUniverse precompute_universe(std::span<const SymbolData> symbols, std::string_view target) {
    PrecomputedUniverse u;
    const auto& grid = minute_grid();
    const size_t n_sym = symbols.size();
    // Symbol order is kept, so role s, row s of every matrix and the target index all refer to the
    // same symbol.
    u.roles.resize(n_sym);
    for (size_t s = 0; s < n_sym; ++s) {
        const SymbolData& d = symbols[s];
        FilledRoleData& r = u.roles[s];
        r.symbol = d.symbol;
        for (size_t i = 0; i < kSlots; ++i) {
            const int32_t minute = grid[i];
            const auto sit = d.snapshot_minutes.find(minute);
            // A minute without a snapshot bar gets NaN prices and depths and zero activity even
            // when a trade bar exists, so trades count only in minutes that also have snapshots.
            if (sit == d.snapshot_minutes.end()) {
                r.open[i] = r.high[i] = r.low[i] = r.close[i] = kNaN;
                r.bid_vol1[i] = r.ask_vol1[i] = r.bid_vol10[i] = r.ask_vol10[i] = kNaN;
                r.turnover[i] = r.volume[i] = r.trade_count[i] = r.buy_turnover[i] = r.sell_turnover[i] =
                    r.up_ticks[i] = r.down_ticks[i] = 0.0;
                continue;
            }
            const SnapshotMinuteBar& sb = sit->second;
            const auto tit = d.trade_minutes.find(minute);
            // Trade prices take precedence over snapshot prices when both exist for the minute.
            if (tit != d.trade_minutes.end()) {
                const TradeMinuteBar& tb = tit->second;
                r.open[i] = tb.open;
                r.high[i] = tb.high;
                r.low[i] = tb.low;
                r.close[i] = tb.close;
                r.turnover[i] = tb.turnover;
                r.volume[i] = tb.volume;
                r.trade_count[i] = tb.trade_count;
                r.buy_turnover[i] = tb.buy_turnover;
                r.sell_turnover[i] = tb.sell_turnover;
                r.up_ticks[i] = tb.up_ticks;
                r.down_ticks[i] = tb.down_ticks;
            } else {
                r.open[i] = sb.open;
                r.high[i] = sb.high;
                r.low[i] = sb.low;
                r.close[i] = sb.close;
                r.turnover[i] = r.volume[i] = r.trade_count[i] = r.buy_turnover[i] = r.sell_turnover[i] =
                    r.up_ticks[i] = r.down_ticks[i] = 0.0;
            }
            // Depths become per-snapshot means; the count is floored at 1 so a zero count cannot
            // divide by zero.
            const double cnt = static_cast<double>(std::max<uint64_t>(sb.snapshot_count, 1));
            r.bid_vol1[i] = sb.bid_vol1_sum / cnt;
            r.ask_vol1[i] = sb.ask_vol1_sum / cnt;
            r.bid_vol10[i] = sb.bid_vol10_sum / cnt;
            r.ask_vol10[i] = sb.ask_vol10_sum / cnt;
        }
        // Only close and the depths are filled; open, high and low of empty minutes then copy the
        // filled close, giving flat bars.
        for (Series* x : {&r.close, &r.bid_vol1, &r.ask_vol1, &r.bid_vol10, &r.ask_vol10}) fill_forward_backward(*x);
        for (size_t i = 0; i < kSlots; ++i) {
            if (std::isnan(r.open[i])) r.open[i] = r.close[i];
            if (std::isnan(r.high[i])) r.high[i] = r.close[i];
            if (std::isnan(r.low[i])) r.low[i] = r.close[i];
        }
    }
    // A target absent from the universe falls back to index 0.
    u.target_idx = 0;
    for (size_t s = 0; s < n_sym; ++s) {
        if (u.roles[s].symbol == target) {
            u.target_idx = s;
            break;
        }
    }
    for (Matrix* m : {&u.minute_ret, &u.minute_range, &u.buy_ratio, &u.tick_imbalance, &u.book_imbalance_1,
                      &u.book_imbalance_10})
        m->resize(n_sym);
    for (size_t s = 0; s < n_sym; ++s) {
        const FilledRoleData& r = u.roles[s];
        for (size_t i = 0; i < kSlots; ++i) {
            const double prev = i == 0 ? r.close[0] : r.close[i - 1];
            // NaN prev gives 1e-6; a NaN open is not above 1e-12.
            const double base = std::fabs(r.open[i]) > 1e-12 ? r.open[i] : (prev > kTiny ? prev : kTiny);
            u.minute_ret[s][i] = r.close[i] / base - 1.0;
            u.minute_range[s][i] = (r.high[i] - r.low[i]) / (std::fabs(prev) + kTiny);
            u.buy_ratio[s][i] = r.buy_turnover[i] / (r.buy_turnover[i] + r.sell_turnover[i] + kTiny);
            // The +1 keeps minutes without ticks at 0: 3 up and 1 down tick give 2 / 5 = 0.4.
            u.tick_imbalance[s][i] = (r.up_ticks[i] - r.down_ticks[i]) / (r.up_ticks[i] + r.down_ticks[i] + 1.0);
            u.book_imbalance_1[s][i] = (r.bid_vol1[i] - r.ask_vol1[i]) / (r.bid_vol1[i] + r.ask_vol1[i] + kTiny);
            u.book_imbalance_10[s][i] =
                (r.bid_vol10[i] - r.ask_vol10[i]) / (r.bid_vol10[i] + r.ask_vol10[i] + kTiny);
        }
    }
    // Only these three burst windows are precomputed; compute_role_features throws for a variant
    // with any other burst_window.
    for (uint64_t w : {3u, 5u, 8u}) {
        Matrix& tb = u.turnover_burst[w];
        Matrix& cb = u.count_burst[w];
        tb.resize(n_sym);
        cb.resize(n_sym);
        for (size_t s = 0; s < n_sym; ++s) {
            trailing_burst(u.roles[s].turnover, w, tb[s]);
            trailing_burst(u.roles[s].trade_count, w, cb[s]);
        }
    }
    u.n_symbols = n_sym;
    u.n_minutes = kSlots;
    return u;
}

RoleFeatures compute_role_features(const PrecomputedUniverse& u, const RoleVariant& v) {
    const size_t n = u.n_minutes;
    const size_t N = u.n_symbols;
    const size_t g = u.target_idx;
    const auto tb_it = u.turnover_burst.find(v.burst_window);
    const auto cb_it = u.count_burst.find(v.burst_window);
    if (tb_it == u.turnover_burst.end() || cb_it == u.count_burst.end()) {
        throw std::logic_error("burst window without precomputed tables");
    }
    // Column order matters below: heat averages ranks 2 to 5 (turnover burst, buy ratio, count
    // burst, tick imbalance), and the target's ranks 2, 5 and 7 are kept as vectors.
    const Matrix* feats[8] = {&u.minute_ret, &u.minute_range, &tb_it->second, &u.buy_ratio,
                              &cb_it->second, &u.tick_imbalance, &u.book_imbalance_1, &u.book_imbalance_10};

    // Phase 1: the walk.
    std::vector<std::vector<size_t>> peers(n);
    std::vector<std::vector<double>> peer_sims(n);
    std::vector<double> sim(n), theta(n), ph(n), hr(n), r7g(n), r2g(n), r5g(n);
    std::vector<std::vector<double>> heat(n, std::vector<double>(N));
    std::vector<std::vector<char>> hot(n, std::vector<char>(N));
    std::vector<double> col(N);
    std::array<std::vector<double>, 8> ranks;
    for (size_t t = 0; t < n; ++t) {
        for (size_t k = 0; k < 8; ++k) {
            for (size_t s = 0; s < N; ++s) col[s] = (*feats[k])[s][t];
            // Each feature column is clipped to its 1% and 99% cross-sectional quantiles,
            // non-finite entries take the midpoint of those bounds, and the column becomes
            // percentage ranks in (0, 1].
            const double lo = quantile_linear(col, 0.01);
            const double hi = quantile_linear(col, 0.99);
            for (double& x : col) x = std::isfinite(x) ? std::min(std::max(x, lo), hi) : (lo + hi) * 0.5;
            ranks[k] = rank_pct_average(col);
        }
        // Euclidean length of a symbol's eight ranks; the 1e-8 floor keeps the cosine division
        // finite.
        auto norm = [&](size_t s) {
            double ss = 0.0;
            for (size_t k = 0; k < 8; ++k) ss += ranks[k][s] * ranks[k][s];
            return std::max(std::sqrt(ss), 1e-8);
        };
        const double ng = norm(g);
        std::vector<std::pair<size_t, double>> sims;
        sims.reserve(N);
        for (size_t s = 0; s < N; ++s) {
            if (s == g) continue;
            double dot = 0.0;
            for (size_t k = 0; k < 8; ++k) dot += ranks[k][g] * ranks[k][s];
            sims.emplace_back(s, dot / (ng * norm(s)));
        }
        // Peers are sorted by descending cosine in total order; the stable sort keeps lower symbol
        // indices first among equal similarities.
        std::stable_sort(sims.begin(), sims.end(),
                         [](const auto& a, const auto& b) { return total_less(b.second, a.second); });
        // At most top_k peers, never more than the N - 1 other symbols.
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(N > 0 ? N - 1 : 0, v.top_k));
        for (size_t j = 0; j < keep && j < sims.size(); ++j) {
            peers[t].push_back(sims[j].first);
            peer_sims[t].push_back(sims[j].second);
        }
        sim[t] = mean_of(peer_sims[t]);
        for (size_t s = 0; s < N; ++s) heat[t][s] = (ranks[2][s] + ranks[4][s] + ranks[3][s] + ranks[5][s]) * 0.25;
        // The hot threshold is the hot_quantile of this minute's heat across all symbols, target
        // included; the >= test makes a symbol at the threshold hot.
        theta[t] = quantile_linear(heat[t], v.hot_quantile);
        for (size_t s = 0; s < N; ++s) hot[t][s] = heat[t][s] >= theta[t];
        double phs = 0.0;
        for (size_t p : peers[t]) phs += heat[t][p];
        ph[t] = peers[t].empty() ? 0.0 : phs / static_cast<double>(peers[t].size());
        // Target's percentage rank of heat among all symbols this minute.
        hr[t] = rank_pct_average(heat[t])[g];
        r7g[t] = ranks[7][g];
        r2g[t] = ranks[2][g];
        r5g[t] = ranks[5][g];
    }
    std::vector<double> all_heat;
    all_heat.reserve(n * N);
    for (const auto& row : heat) all_heat.insert(all_heat.end(), row.begin(), row.end());
    // Day-wide cut points over every (minute, symbol) heat, used by the contradiction, latent,
    // solo, reverse and late events.
    const double q80 = quantile_linear(all_heat, 0.8);
    const double q40 = quantile_linear(all_heat, 0.4);
    std::vector<double> mh(n, 0.0);
    for (size_t t = 0; t < n; ++t) mh[t] = N == 0 ? 0.0 : mean_of(heat[t]);

    const size_t H = static_cast<size_t>(v.horizon);
    // Share of hot (minute, peer) pairs over minutes [b, e) and the peers of minute t.
    auto hot_share = [&](size_t t, size_t b, size_t e) {
        size_t pairs = 0, hits = 0;
        for (size_t u2 = b; u2 < e; ++u2)
            for (size_t p : peers[t]) {
                ++pairs;
                hits += hot[u2][p] ? 1 : 0;
            }
        // An empty minute range or an empty peer list gives 0.
        return pairs == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(pairs);
    };
    auto ahead_end = [&](size_t t) { return std::min(n, t + 1 + H); };
    std::vector<double> fut(n), past(n);
    for (size_t t = 0; t < n; ++t) {
        // fut covers minutes t + 1 to t + H clipped at the day's end, past the H minutes before t.
        // Example: H = 5, t = 2 gives past over minutes 0 and 1 and fut over 3 to 7.
        fut[t] = hot_share(t, t + 1, ahead_end(t));
        past[t] = hot_share(t, t >= H ? t - H : 0, t);
    }

    // Mean of a matrix over minute t's peers, 0 without peers; the target's value minus this gives
    // several gap vectors.
    auto peer_mean = [&](const Matrix& m, size_t t) {
        if (peers[t].empty()) return 0.0;
        double s = 0.0;
        for (size_t p : peers[t]) s += m[p][t];
        return s / static_cast<double>(peers[t].size());
    };

    // Phase 2: vectors.
    RoleFeatures out;
    out.vectors.assign(kVectorCount, std::vector<double>(n));
    auto& V = out.vectors;
    std::vector<std::set<size_t>> peer_sets(n);
    for (size_t t = 0; t < n; ++t) peer_sets[t] = std::set<size_t>(peers[t].begin(), peers[t].end());
    const Matrix& cburst = cb_it->second;
    for (size_t t = 0; t < n; ++t) {
        const double hg = heat[t][g];
        V[0][t] = sim[t];
        V[1][t] = hg;
        V[2][t] = ph[t];
        V[3][t] = 1.0 - sim[t];
        V[4][t] = hg - theta[t];
        V[5][t] = r7g[t];
        V[6][t] = u.minute_ret[g][t] - peer_mean(u.minute_ret, t);
        double vol_sum = 0.0;
        for (size_t p : peers[t]) vol_sum += u.roles[p].volume[t];
        // Target volume as a multiple of its peers' summed volume.
        V[7][t] = u.roles[g].volume[t] / (vol_sum + kTiny);
        // Peer stability between consecutive minutes; the first minute has no predecessor and is
        // fixed at 1.
        V[8][t] = t == 0 ? 1.0 : jaccard(peer_sets[t - 1], peer_sets[t]);
        V[9][t] = u.buy_ratio[g][t] - peer_mean(u.buy_ratio, t);
        V[10][t] = cburst[g][t] - peer_mean(cburst, t);
        V[11][t] = u.minute_range[g][t] / (peer_mean(u.minute_range, t) + kTiny);
        V[12][t] = r2g[t];
        V[13][t] = r5g[t];
        V[14][t] = hr[t];
        V[15][t] = static_cast<double>(peers[t].size());
        V[16][t] = fut[t] - past[t];
        // A sample deviation of peer returns needs at least two peers.
        if (peers[t].size() >= 2) {
            std::vector<double> rets;
            for (size_t p : peers[t]) rets.push_back(u.minute_ret[p][t]);
            V[17][t] = sample_std(rets);
        } else {
            V[17][t] = 0.0;
        }
        V[18][t] = u.book_imbalance_10[g][t] - peer_mean(u.book_imbalance_10, t);
        double wsum = 0.0, wden = 0.0;
        for (size_t j = 0; j < peers[t].size(); ++j) {
            const double w = std::max(u.roles[peers[t][j]].volume[t], 0.0);
            wsum += peer_sims[t][j] * w;
            wden += w;
        }
        // Similarity weighted by non-negative peer volume; with no positive peer volume it falls
        // back to the plain mean similarity.
        V[19][t] = wden > 0.0 ? wsum / wden : sim[t];
    }

    // Events and scalars.
    std::vector<double> jac, lonely, peer_hot, dispersion, contradiction, latent, solo, reverse, hr_first, hr_second,
        leader, follower, false_start, relay, echo, conviction, remorse, amplitude, late;
    for (size_t t = 0; t < n; ++t) {
        const bool hs = hot[t][g];
        const double pm = ph[t];
        const double ss = heat[t][g];
        if (t >= 1) jac.push_back(V[8][t]);
        // 1 when mean peer similarity is below the variant's lonely threshold; feeds the lonely
        // rate and the longest lonely streak.
        lonely.push_back(sim[t] < v.lonely_similarity ? 1.0 : 0.0);
        {
            size_t hits = 0;
            for (size_t p : peers[t]) hits += hot[t][p] ? 1 : 0;
            peer_hot.push_back(peers[t].empty() ? 0.0
                                                : static_cast<double>(hits) / static_cast<double>(peers[t].size()));
        }
        dispersion.push_back(N < 2 ? 0.0 : sample_std(heat[t]));
        double c = 0.0;
        // A hot target contradicts when peers sit at or below q40, or, when peers reach q80, when
        // its own heat is at or below q40 instead; a cold target contradicts when peers reach q80
        // while it sits at or below q40.
        if (hs) {
            c = pm <= q40 ? 1.0 : 0.0;
            if (pm >= q80 && pm > q40) c = ss <= q40 ? 1.0 : 0.0;
        } else {
            c = (pm >= q80 && ss <= q40) ? 1.0 : 0.0;
        }
        contradiction.push_back(c);
        latent.push_back(pm >= q80 && !hs ? 1.0 : 0.0);
        solo.push_back(hs && pm <= q40 ? 1.0 : 0.0);
        reverse.push_back(pm >= q80 && ss <= q40 ? 1.0 : 0.0);
        (t < n / 2 ? hr_first : hr_second).push_back(hr[t]);
        const size_t we = ahead_end(t);
        // Leader, follower and false-start events are scored only on hot target minutes. Example:
        // past 0.2 and fut 0.4 make a leader; past 0.5 and fut 0.1 are both a follower and a false
        // start.
        if (hs) {
            const double is_leader = fut[t] > past[t] && fut[t] >= 0.3 ? 1.0 : 0.0;
            const double is_follower = fut[t] < past[t] && past[t] >= 0.3 ? 1.0 : 0.0;
            const double is_false = fut[t] < 0.15 ? 1.0 : 0.0;
            leader.push_back(is_leader);
            follower.push_back(is_follower);
            false_start.push_back(is_false);
            double relay_len = 0.0, echo_pos = 0.0;
            // The relay counts consecutive minutes after t, at most H, in which at least kHotShare
            // of t's peers are hot, stopping at the first minute below that share or at the day's
            // end; with H = 0 both values stay 0.
            if (H > 0) {
                for (size_t k = 1; t + k < n; ++k) {
                    const double x = hot_share(t, t + k, t + k + 1);
                    if (x >= kHotShare) {
                        if (echo_pos == 0.0) echo_pos = static_cast<double>(k);
                        relay_len += 1.0;
                        if (k < H) continue;
                    }
                    break;
                }
            }
            relay.push_back(relay_len);
            echo.push_back(echo_pos);
            // Mean target return over the fut window; 0 on the last minute, where that window is
            // empty.
            const double own_ahead = span_mean(u.minute_ret[g], t + 1, we);
            if (is_leader == 1.0) conviction.push_back(own_ahead);
            // A follower minute counts as remorse when the target's forward returns average below
            // zero.
            if (is_follower == 1.0) remorse.push_back(we > t + 1 && own_ahead < 0.0 ? 1.0 : 0.0);
            // On false starts, the distance between the target's heat and that minute's mean heat.
            if (is_false == 1.0) amplitude.push_back(std::fabs(ss - mh[t]));
        }
        // On minutes where peers reach q80 but the target is not hot, late confirmation needs the
        // target hot in at least half of the next H minutes; the last minute always scores 0.
        if (pm >= q80 && !hs) {
            size_t hits = 0;
            for (size_t u2 = t + 1; u2 < we; ++u2) hits += hot[u2][g] ? 1 : 0;
            const double share = we > t + 1 ? static_cast<double>(hits) / static_cast<double>(we - t - 1) : 0.0;
            late.push_back(we > t + 1 && share >= 0.5 ? 1.0 : 0.0);
        }
    }

    std::set<size_t> u1, u2;
    // Peers seen in the first and second halves of the day; one minus their Jaccard overlap gives
    // the theme turnover scalar.
    for (size_t t = 0; t < n; ++t) (t < n / 2 ? u1 : u2).insert(peers[t].begin(), peers[t].end());
    const size_t inter12 = set_intersection_size(u1, u2);
    const size_t union12 = u1.size() + u2.size() - inter12;
    // Overlap of the opening and closing minutes' peer sets.
    const double open_close = n == 0 ? 0.0 : jaccard(peer_sets[0], peer_sets[n - 1]);

    // Longest run of consecutive lonely minutes.
    size_t streak = 0, best_streak = 0;
    for (double l : lonely) {
        streak = l == 1.0 ? streak + 1 : 0;
        best_streak = std::max(best_streak, streak);
    }
    // Horizon clipped to the day so the head and tail windows below stay inside the series.
    const size_t hn = std::min(H, n);
    auto day_mean = [&](const std::vector<double>& x) { return n == 0 ? 0.0 : span_mean(x, 0, n); };

    auto& S = out.scalars;
    S.assign(kScalarCount, 0.0);
    S[0] = mean_of(jac);
    S[1] = day_mean(sim);
    S[2] = max_of(sim);
    double lonely_count = 0.0;
    for (double l : lonely) lonely_count += l;
    S[3] = lonely_count / static_cast<double>(std::max<size_t>(n, 1));
    S[4] = mean_of(leader);
    S[5] = mean_of(follower);
    S[6] = mean_of(false_start);
    S[7] = mean_of(relay);
    S[8] = 1.0 - static_cast<double>(inter12) / static_cast<double>(std::max<size_t>(union12, 1));
    S[9] = open_close;
    S[10] = mean_of(latent);
    S[11] = mean_of(solo);
    S[12] = mean_of(reverse);
    S[13] = mean_of(late);
    S[14] = day_mean(mh);
    // Mean market heat over the last hn minutes.
    S[15] = span_mean(mh, n - hn, n);
    S[16] = n < 2 ? 0.0 : sample_std(sim);
    S[17] = static_cast<double>(best_streak);
    S[18] = mean_of(peer_hot);
    S[19] = mean_of(conviction);
    S[20] = mean_of(remorse);
    S[21] = mean_of(amplitude);
    S[22] = max_of(relay);
    // Second-half minus first-half mean peer heat.
    S[23] = span_mean(ph, n / 2, n) - span_mean(ph, 0, n / 2);
    S[24] = mean_of(contradiction);
    S[25] = mean_of(echo);
    S[26] = mean_of(hr_second) - mean_of(hr_first);
    S[27] = day_mean(V[17]);
    S[28] = mean_of(dispersion);
    // Mean peer heat of the last hn minutes minus that of the first hn.
    S[29] = span_mean(ph, n - hn, n) - span_mean(ph, 0, hn);
    return out;
}

std::vector<std::string> scalar_feature_names() {
    std::vector<std::string> out;
    // Names are variant-major, matching the order in which the binding appends each variant's
    // scalars.
    for (const auto& v : kVariants)
        for (const char* n : kScalarNames) out.push_back(std::string(v.name) + "_" + n);
    return out;
}

std::vector<std::string> vector_feature_names() {
    std::vector<std::string> out;
    // Same variant-major order as the vectors appended by the binding.
    for (const auto& v : kVariants)
        for (const char* n : kVectorNames) out.push_back(std::string(v.name) + "_" + n);
    return out;
}

}  // namespace qv::meeting
