/*
 * Computes one flat vector of validation factors for several agents against a market tape and
 * top-of-book snapshots. compute_validation_factors first checks the horizons and sizes the
 * output: a block of values_per_agent(F, P) values per agent plus four values per agent pair. If
 * the tape has fewer than ten rows it returns zeros. Otherwise it builds a Ctx of named views over
 * the inputs, and derive_series must run first to fill the direction signs, spread, imbalance,
 * depth, snapshot indices and forward prices that the family functions read. Each family writes
 * into fixed offsets of c.out: per agent, 13 values per forward horizon, then 9 confirmation, 11
 * order-book, 4 per post-trade horizon and 11 basic values. The pair values follow after all agent
 * blocks, and the extra factors are appended last.
 */
#include "agent_validation/agent_validation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "agent_validation/factors_extra.hpp"
#include "agent_validation/series.hpp"

namespace qv::agent_validation {

namespace {

// Codes shared by agent directions and market flags; any other value counts as neither buy nor
// sell.
constexpr int32_t kBuy = 66;
constexpr int32_t kSell = 83;
constexpr int64_t kOneSecond = 1'000'000'000;
// Tapes shorter than this produce an all-zero vector of full length.
constexpr size_t kMinRows = 10;
constexpr size_t kBaselineSamples = 1000;
constexpr size_t kCrossHorizon = 3;  // the cross-agent family reads the fourth forward horizon

const char* const kMsgNegativePostTrade = "pt_horizons_sec 不能为负数";
const char* const kMsgTooFewForward =
    "fwd_horizons_sec 至少需要 4 个前瞻期限：跨 Agent 因子读取第 4 个期限的前瞻价格";

// n is the tape length, F and P are the counts of forward and post-trade horizons, A is the number
// of agents, and S is the size of one agent's output block.
struct Ctx {
    Ctx(const ValidationInputs& inputs, size_t f, size_t p, size_t a)
        : in(inputs), n(inputs.market_timestamps.size()), F(f), P(p), A(a), S(values_per_agent(f, p)),
          ts(inputs.market_timestamps, "market_timestamps"), prices(inputs.market_prices, "market_prices"),
          volumes(inputs.market_volumes, "market_volumes"), flags(inputs.market_flags, "market_flags"),
          ob_ts(inputs.ob_timestamps, "ob_timestamps") {}
    const ValidationInputs& in;
    size_t n, F, P, A, S;
    Series<int64_t> ts;
    Series<double> prices, volumes;
    Series<int32_t> flags;
    Series<int64_t> ob_ts;
    AgentSeries<int64_t> idx;
    AgentSeries<int32_t> dirs;
    AgentSeries<double> vols;
    // sd_store owns the ±1/0 direction vectors and sd holds views into them. derive_series pushes
    // every vector before creating any view, so that reallocation cannot invalidate them.
    std::vector<std::vector<double>> sd_store;
    AgentSeries<double> sd;
    std::vector<double> spread, imbalance, depth;
    std::vector<int64_t> snapshot_index;
    // fwd_price[h][i] is the price of the first row at or after ts[i] plus horizon h, and
    // fwd_row[h][i] is that row. They hold NaN and -1 when no such row exists.
    std::vector<std::vector<double>> fwd_price;
    std::vector<std::vector<int64_t>> fwd_row;
    std::vector<double> out;

    Series<double> spread_s() const { return {spread, "spread"}; }
    Series<double> imbalance_s() const { return {imbalance, "imbalance"}; }
    Series<double> depth_s() const { return {depth, "depth"}; }
    Series<int64_t> snap_s() const { return {snapshot_index, "snapshot_index"}; }
    Series<double> fp(size_t h) const { return {fwd_price[h], "forward_price"}; }
    Series<int64_t> fr(size_t h) const { return {fwd_row[h], "forward_row"}; }
    // Offset of agent a's block in out. The pair values start at A * S.
    size_t base(size_t a) const { return a * S; }
};

// The one-second window of row i: [search_position(t - 1 s), end_position(t + 1 s)).
std::pair<size_t, size_t> one_second_window(const Ctx& c, size_t i) {
    const int64_t t = c.ts[i];
    return {search_position(c.ts, sat_sub(t, kOneSecond)), end_position(c.ts, sat_add(t, kOneSecond))};
}

// For example, 2500 rows give step 2, while 1500 or 500 rows give step 1.
size_t baseline_step(size_t count) {
    const size_t q = count / kBaselineSamples;
    return q <= 1 ? 1 : q;
}

void derive_series(Ctx& c) {
    const auto& in = c.in;
    for (size_t a = 0; a < in.agent_directions.size(); ++a) {
        std::vector<double> s(in.agent_directions[a].size());
        for (size_t k = 0; k < s.size(); ++k) {
            const int32_t d = in.agent_directions[a][k];
            s[k] = d == kBuy ? 1.0 : d == kSell ? -1.0 : 0.0;
        }
        c.sd_store.push_back(std::move(s));
    }
    c.sd.name = "per_agent_directions";
    for (const auto& s : c.sd_store) c.sd.items.emplace_back(s, "per_agent_directions[a]");
    // Spread covers only snapshots present in both price arrays. Imbalance and depth likewise
    // cover the shorter of the two volume arrays.
    const size_t ns = std::min(in.ob_bid_prc1.size(), in.ob_ask_prc1.size());
    c.spread.resize(ns);
    for (size_t s = 0; s < ns; ++s) c.spread[s] = in.ob_ask_prc1[s] - in.ob_bid_prc1[s];
    const size_t ni = std::min(in.ob_bid_vol1.size(), in.ob_ask_vol1.size());
    c.imbalance.resize(ni);
    c.depth.resize(ni);
    for (size_t s = 0; s < ni; ++s) {
        const double b = in.ob_bid_vol1[s], a = in.ob_ask_vol1[s], sum = b + a;
        // Imbalance is zero when the combined top volume is not positive.
        c.imbalance[s] = sum > 0 ? (b - a) / sum : 0.0;
        c.depth[s] = sum;
    }
    c.snapshot_index.assign(c.n, 0);
    // With fewer than two snapshots every row keeps index 0. Otherwise each row maps to the
    // snapshot just before end_position, and rows before the first snapshot map to 0.
    if (c.ob_ts.size() >= 2)
        for (size_t i = 0; i < c.n; ++i) {
            const size_t u = end_position(c.ob_ts, c.ts[i]);
            c.snapshot_index[i] = u == 0 ? 0 : static_cast<int64_t>(u - 1);
        }
    c.fwd_price.assign(c.F, std::vector<double>(c.n, std::nan("")));
    c.fwd_row.assign(c.F, std::vector<int64_t>(c.n, -1));
    // This is a two-pointer scan, so it relies on ts being non-decreasing. Once j reaches n, no
    // later row has a forward trade either. With times 0, 1 and 2 s and a 1 s horizon: row 0 gets
    // row 1, row 1 gets row 2, and row 2 stops the loop.
    for (size_t h = 0; h < c.F; ++h) {
        const int64_t d = seconds_to_ns(in.fwd_horizons_sec[h]);
        size_t j = 0;
        for (size_t i = 0; i < c.n; ++i) {
            const int64_t target = sat_add(c.ts[i], d);
            while (j < c.n && c.ts[j] < target) ++j;
            if (j == c.n) break;
            c.fwd_price[h][i] = c.prices[j];
            c.fwd_row[h][i] = static_cast<int64_t>(j);
        }
    }
}

// Population skewness of the finite values. It is 0 for fewer than three values or a near-zero
// deviation. For example, {0, 0, 3} gives mean 1, sd √2 and skew ≈0.707.
double skewness(std::span<const double> v) {
    std::vector<double> f;
    for (double x : v)
        if (std::isfinite(x)) f.push_back(x);
    if (f.size() < 3) return 0.0;
    double m = 0;
    for (double x : f) m += x;
    m /= static_cast<double>(f.size());
    double ss = 0;
    for (double x : f) ss += (x - m) * (x - m);
    const double sd = std::sqrt(ss / static_cast<double>(f.size()));
    if (sd < 1e-15) return 0.0;
    double s3 = 0;
    for (double x : f) s3 += std::pow((x - m) / sd, 3);
    return s3 / static_cast<double>(f.size());
}

// For each agent with at least two fills and each horizon h, writes 13 values at offset 13·h of
// the agent's block. A horizon with fewer than two usable fills keeps zeros.
void forward_return_family(Ctx& c) {
    for (size_t a = 0; a < c.A; ++a) {
        const auto& idx = c.idx[a];
        const auto& sd = c.sd[a];
        const auto& vol = c.vols[a];
        const size_t nf = idx.size();
        if (nf < 2) continue;
        std::vector<double> p0(nf);
        for (size_t k = 0; k < nf; ++k) p0[k] = c.prices[row_of(idx[k])];
        for (size_t h = 0; h < c.F; ++h) {
            const auto fp = c.fp(h);
            const auto fr = c.fr(h);
            std::vector<double> rets, vs, fav, adv;
            for (size_t k = 0; k < nf; ++k) {
                const size_t i = row_of(idx[k]);
                const double pf = fp[i];
                const double e = p0[k];
                // Fills with no forward price or a non-positive entry price are dropped, so m can
                // be smaller than nf.
                if (!std::isfinite(pf) || !(std::isfinite(e) && e > 0)) continue;
                // The return is signed by direction. For an entry at 100 and a forward price of
                // 101, a buy gives +0.01 and a sell gives -0.01.
                rets.push_back((pf - e) / e * sd[k]);
                vs.push_back(vol[k]);
                const int64_t q = fr[i];
                // No forward row, or a forward row not after the fill row, gives zero excursions.
                if (q < 0 || static_cast<size_t>(q) <= i) {
                    fav.push_back(0.0);
                    adv.push_back(0.0);
                    continue;
                }
                // The highest and lowest prices over rows i through q, skipping NaN. A fill with
                // direction 0 is treated like a sell when choosing favourable and adverse.
                double hi = -INFINITY, lo = INFINITY;
                for (size_t j = i; j <= static_cast<size_t>(q); ++j) {
                    const double p = c.prices[j];
                    if (std::isnan(p)) continue;
                    hi = std::max(hi, p);
                    lo = std::min(lo, p);
                }
                const double up = std::fmax((hi - e) / e, 0.0), down = std::fmax((e - lo) / e, 0.0);
                fav.push_back(sd[k] > 0 ? up : down);
                adv.push_back(sd[k] > 0 ? down : up);
            }
            const size_t m = rets.size();
            if (m < 2) continue;
            double* o = &c.out[c.base(a) + 13 * h];
            std::vector<double> pos, neg;
            size_t wins = 0;
            double pos_sum = 0, neg_abs = 0;
            bool any_loss = false;
            // A zero return counts as a loss.
            for (double r : rets) {
                if (r > 0) {
                    ++wins;
                    pos.push_back(r);
                    pos_sum += r;
                } else if (r <= 0) {
                    neg.push_back(r);
                    neg_abs += std::abs(r);
                    any_loss = true;
                }
            }
            o[0] = finite_mean(rets);
            o[1] = factors_extra::safe_std(rets);
            o[2] = skewness(rets);
            o[3] = static_cast<double>(wins) / static_cast<double>(m);
            o[4] = finite_mean(pos);
            o[5] = std::abs(finite_mean(neg));
            // The average-win to average-loss ratio is clamped. The profit factor o[7] is written
            // only when some loss exists and otherwise stays 0.
            o[6] = (!std::isfinite(o[5]) || o[5] < 1e-15) ? 0.0 : clamp100(o[4] / o[5]);
            if (any_loss) o[7] = (!std::isfinite(neg_abs) || neg_abs < 1e-15) ? 0.0 : clamp100(pos_sum / neg_abs);
            o[8] = finite_mean(fav);
            o[9] = finite_mean(adv);
            o[10] = (!std::isfinite(o[9]) || std::abs(o[9]) < 1e-15) ? 0.0 : clamp100(o[8] / o[9]);
            double V = 0, RV = 0;
            for (size_t k = 0; k < m; ++k) {
                V += vs[k];
                RV += rets[k] * vs[k];
            }
            // The volume-weighted return stays 0 when total volume is not above 1e-15.
            if (V > 1e-15) o[11] = RV / V;
            // Lag-1 autocorrelation of the kept returns in fill order, computed only with at least
            // four returns.
            if (m >= 4) {
                const double mu = o[0];
                double cc = 0, s0 = 0, s1 = 0;
                for (size_t j = 0; j + 1 < m; ++j) {
                    cc += (rets[j] - mu) * (rets[j + 1] - mu);
                    s0 += (rets[j] - mu) * (rets[j] - mu);
                    s1 += (rets[j + 1] - mu) * (rets[j + 1] - mu);
                }
                const double r = std::sqrt(s0 * s1);
                if (r > 1e-15) o[12] = cc / r;
            }
        }
    }
}

void confirmation_family(Ctx& c) {
    // Day baseline of the one-second mean volume, from at most 1,000 evenly spaced rows.
    std::vector<double> base_means;
    const size_t step = baseline_step(c.n);
    // With 2500 rows: step 2 and min(1250, 1000) samples, so rows 0, 2, …, 1998 are used.
    const size_t samples = std::min((c.n + step - 1) / step, kBaselineSamples);
    for (size_t u = 0; u < samples; ++u) {
        const auto [lo, hi] = one_second_window(c, u * step);
        if (lo >= hi) continue;
        double v = 0;
        for (size_t j = lo; j < hi; ++j) v += c.volumes[j];
        base_means.push_back(v / static_cast<double>(hi - lo));
    }
    // Windows with no rows are skipped, so the baseline is the mean over the non-empty windows
    // only.
    const double baseline_volume = finite_mean(base_means);

    for (size_t a = 0; a < c.A; ++a) {
        const auto& idx = c.idx[a];
        const size_t nf = idx.size();
        if (nf < 2) continue;
        const auto& sd = c.sd[a];
        std::vector<double> bf(nf, 0.0), mv(nf, 0.0), bvs(nf, 0.0), conf(nf, 0.0);
        for (size_t k = 0; k < nf; ++k) {
            const size_t i = row_of(idx[k]);
            // A fill row beyond the tape is reported through throw_out_of_range.
            if (i >= c.n) throw_out_of_range("market_timestamps", i, c.n);
            const auto [lo, hi] = one_second_window(c, i);
            if (lo >= hi) continue;
            size_t buys = 0;
            double vsum = 0, b = 0, s = 0;
            for (size_t j = lo; j < hi; ++j) {
                const int32_t f = c.flags[j];
                const double v = c.volumes[j];
                vsum += v;
                if (f == kBuy) {
                    ++buys;
                    b += v;
                } else if (f == kSell) {
                    s += v;
                }
            }
            const double rows = static_cast<double>(hi - lo);
            bf[k] = static_cast<double>(buys) / rows;
            mv[k] = vsum / rows;
            // Buy share of the buy and sell volume. It is 0.5 when neither kind of volume is
            // present.
            bvs[k] = (b + s <= 0) ? 0.5 : b / (b + s);
            // The buy fraction is recentred to [-1, 1] and signed. A buy fraction of 0.75 gives
            // +0.5 for a buy fill and -0.5 for a sell fill.
            conf[k] = 2.0 * (bf[k] - 0.5) * sd[k];
        }
        std::vector<double> bf_buy, bf_sell, mv_buy, mv_sell;
        for (size_t k = 0; k < std::min(sd.size(), nf); ++k) {
            if (sd[k] > 0) {
                bf_buy.push_back(bf[k]);
                mv_buy.push_back(mv[k]);
            } else if (sd[k] < 0) {
                bf_sell.push_back(bf[k]);
                mv_sell.push_back(mv[k]);
            }
        }
        // Starts right after the F forward-return blocks.
        double* o = &c.out[c.base(a) + 13 * c.F];
        o[0] = finite_mean(conf);
        o[1] = factors_extra::safe_std(conf);
        o[2] = finite_mean(bf);
        o[3] = finite_mean(mv) - baseline_volume;
        o[4] = finite_mean(bvs);
        o[5] = finite_mean(bf_buy);
        o[6] = finite_mean(bf_sell);
        o[7] = finite_mean(mv_buy);
        o[8] = finite_mean(mv_sell);
    }
}

void order_book_family(Ctx& c) {
    const size_t nob = c.ob_ts.size();
    const auto spread = c.spread_s();
    const auto imbalance = c.imbalance_s();
    const auto depth = c.depth_s();
    const auto snap = c.snap_s();
    double baseline_spread = 0, baseline_depth = 0;
    if (nob > 0) {
        // The baseline samples every step-th snapshot, capped at 1000, as in confirmation_family.
        const size_t step = baseline_step(nob);
        const size_t samples = std::min((nob + step - 1) / step, kBaselineSamples);
        std::vector<double> sp, dp;
        for (size_t u = 0; u < samples; ++u) {
            sp.push_back(spread[u * step]);
            dp.push_back(depth[u * step]);
        }
        baseline_spread = finite_mean(sp);
        baseline_depth = finite_mean(dp);
    }
    for (size_t a = 0; a < c.A; ++a) {
        const auto& idx = c.idx[a];
        const size_t nf = idx.size();
        // With no snapshots the whole order-book block stays zero for every agent.
        if (nob == 0 || nf < 2) continue;
        const auto& sd = c.sd[a];
        std::vector<double> sp(nf), im(nf), dp(nf);
        for (size_t k = 0; k < nf; ++k) {
            // The snapshot in force at the fill's row, taken from snapshot_index.
            const auto s = static_cast<size_t>(snap[row_of(idx[k])]);
            sp[k] = spread[s];
            im[k] = imbalance[s];
            dp[k] = depth[s];
        }
        std::vector<double> signed_imb, im_buy, im_sell, sp_buy, sp_sell;
        for (size_t k = 0; k < std::min(sd.size(), nf); ++k) {
            signed_imb.push_back(im[k] * sd[k]);
            if (sd[k] > 0) {
                im_buy.push_back(im[k]);
                sp_buy.push_back(sp[k]);
            } else if (sd[k] < 0) {
                im_sell.push_back(im[k]);
                sp_sell.push_back(sp[k]);
            }
        }
        // Starts after the nine confirmation values.
        double* o = &c.out[c.base(a) + 13 * c.F + 9];
        o[0] = finite_mean(sp);
        o[1] = o[0] - baseline_spread;
        o[2] = finite_mean(im);
        o[3] = finite_mean(dp);
        o[4] = o[3] - baseline_depth;
        o[5] = finite_mean(im_buy);
        o[6] = finite_mean(im_sell);
        o[7] = finite_mean(sp_buy);
        o[8] = finite_mean(sp_sell);
        o[9] = finite_mean(signed_imb);
        o[10] = factors_extra::safe_std(signed_imb);
    }
}

void post_trade_family(Ctx& c) {
    const size_t nob = c.ob_ts.size();
    const auto spread = c.spread_s();
    const auto imbalance = c.imbalance_s();
    const auto snap = c.snap_s();
    for (size_t a = 0; a < c.A; ++a) {
        const auto& idx = c.idx[a];
        const size_t nf = idx.size();
        if (nf < 2 || c.P == 0) continue;
        const auto& sd = c.sd[a];
        for (size_t q = 0; q < c.P; ++q) {
            // Each post-trade horizon q fills four values per agent; fills without data for a
            // measure contribute 0 to its mean.
            const int64_t d = seconds_to_ns(c.in.pt_horizons_sec[q]);
            std::vector<double> ret(nf, 0.0), dsp(nf, 0.0), dim(nf, 0.0), vr(nf, 0.0);
            for (size_t k = 0; k < nf; ++k) {
                const size_t i = row_of(idx[k]);
                const int64_t t = c.ts[i];
                const int64_t ahead = sat_add(t, d);
                // Search the tape from row i on.
                const Series<int64_t> rest{std::span<const int64_t>(c.ts.data + i, c.n - i), "market_timestamps"};
                // r is an offset within the tail starting at the fill row. When r is 0 (the fill
                // row itself is already at or past the target) or past the end, the return stays
                // 0.
                const size_t r = search_position(rest, ahead);
                if (r != 0 && r < c.n - i) {
                    const size_t j = i + r;
                    ret[k] = (c.prices[j] - c.prices[i]) / c.prices[i] * sd[k];
                }
                if (nob > 0) {
                    const size_t u = search_position(c.ob_ts, ahead);
                    const auto si = static_cast<size_t>(snap[i]);
                    // The spread and imbalance changes are measured only when the snapshot at or
                    // after the target lies after the fill's own snapshot.
                    if (u < nob && si < u) {
                        dsp[k] = spread[u] - spread[si];
                        dim[k] = imbalance[u] - imbalance[si];
                    }
                }
                // before sums rows from t - d up to the fill row, excluding it. after sums rows
                // after the fill up to end_position of t + d.
                const size_t lo = search_position(c.ts, sat_sub(t, d));
                const size_t hi = end_position(c.ts, ahead);
                // A range that would start after the fill row (later rows sharing its time) is empty.
                double before = 0, after = 0;
                for (size_t j = lo; j < i; ++j) before += c.volumes[j];
                for (size_t j = i + 1; j < hi; ++j) after += c.volumes[j];
                // The ratio is 0 when the before-volume is near zero; the mean over fills is
                // clamped.
                vr[k] = (!std::isfinite(before) || std::abs(before) < 1e-15) ? 0.0 : after / before;
            }
            // Starts after the 11 order-book values.
            double* o = &c.out[c.base(a) + 13 * c.F + 20 + 4 * q];
            o[0] = finite_mean(ret);
            o[1] = finite_mean(dsp);
            o[2] = finite_mean(dim);
            o[3] = clamp100(finite_mean(vr));
        }
    }
}

// p numbers the pairs a < b in order. For A = 3: (0,1)→0, (0,2)→1, (1,2)→2. The loop increment
// advances p even when a pair is skipped, so every pair keeps its fixed slot after the agent
// blocks.
void cross_agent_family(Ctx& c) {
    size_t p = 0;
    for (size_t a = 0; a < c.A; ++a)
        for (size_t b = a + 1; b < c.A; ++b, ++p) {
            const auto& ia = c.idx[a];
            const auto& ib = c.idx[b];
            const size_t na = ia.size(), nb = ib.size();
            if (na < 2 || nb < 2) continue;
            std::vector<int64_t> tb(nb);
            for (size_t j = 0; j < nb; ++j) tb[j] = c.ts[row_of(ib[j])];
            const Series<int64_t> tbs{tb, "agent fill times"};
            const auto& sda = c.sd[a];
            const auto& sdb = c.sd[b];
            std::vector<double> matched(na, 0.0);
            for (size_t k = 0; k < na; ++k) {
                const int64_t t = c.ts[row_of(ia[k])];
                const size_t pos = search_position(tbs, t);
                // Every fill is matched to b's nearest fill, also before b's first or after its last.
                size_t nearest;
                if (pos == 0) nearest = 0;
                else if (pos >= nb) nearest = nb - 1;
                else {
                    // The 128-bit differences keep the gaps from overflowing int64. On an equal
                    // distance the later fill (pos) is chosen.
                    const __int128 dl = static_cast<__int128>(tb[pos - 1]) - t;
                    const __int128 dr = static_cast<__int128>(tb[pos]) - t;
                    nearest = (dl < 0 ? -dl : dl) < (dr < 0 ? -dr : dr) ? pos - 1 : pos;
                }
                if (nearest < sdb.size()) matched[k] = sdb[nearest];
            }
            const size_t M = std::min(na, sda.size());
            std::vector<double> agree_r, disagree_r;
            size_t agrees = 0;
            for (size_t k = 0; k < M; ++k) {
                const double s = sda[k], mk = matched[k];
                // Agreement needs equal, nonzero directions; disagreement needs two different,
                // nonzero directions. Fills involving a zero direction are skipped.
                const bool agree = std::abs(s - mk) < 1e-12 && mk != 0;
                const bool disagree = !agree && s != 0 && mk != 0;
                if (agree) ++agrees;
                if (!agree && !disagree) continue;
                // The fourth-horizon requirement is enforced only once a pair has a fill to
                // evaluate, so fewer horizons pass when no fills agree or disagree.
                if (c.F <= kCrossHorizon) throw ContractError(kMsgTooFewForward);
                const size_t i = row_of(ia[k]);
                const double pf = c.fp(kCrossHorizon)[i];
                if (!std::isfinite(pf)) continue;
                const double p0 = c.prices[i];
                (agree ? agree_r : disagree_r).push_back(s * (pf - p0) / p0);
            }
            // Each mean needs at least two returns, otherwise it is 0.
            const double ar = agree_r.size() >= 2 ? finite_mean(agree_r) : 0.0;
            const double dr = disagree_r.size() >= 2 ? finite_mean(disagree_r) : 0.0;
            double* o = &c.out[c.A * c.S + 4 * p];
            o[0] = M == 0 ? 0.0 : static_cast<double>(agrees) / static_cast<double>(M);
            o[1] = ar;
            o[2] = dr;
            o[3] = clamp100(ar - dr);
        }
}

// Runs for every agent, even those with fewer than two fills, so fill and buy/sell counts are
// always written.
void basic_family(Ctx& c) {
    for (size_t a = 0; a < c.A; ++a) {
        const auto& idx = c.idx[a];
        const auto& dir = c.dirs[a];
        const auto& vol = c.vols[a];
        const size_t nf = idx.size();
        size_t buys = 0, sells = 0;
        for (size_t k = 0; k < dir.size(); ++k) {
            if (dir[k] == kBuy) ++buys;
            else if (dir[k] == kSell) ++sells;
        }
        double bv = 0, sv = 0;
        for (size_t k = 0; k < std::min(vol.size(), dir.size()); ++k) {
            if (dir[k] == kBuy) bv += vol[k];
            else if (dir[k] == kSell) sv += vol[k];
        }
        std::vector<double> times(nf);
        for (size_t k = 0; k < nf; ++k)
            times[k] = static_cast<double>(sat_sub(c.ts[row_of(idx[k])], c.ts[0])) / 1e9;
        std::vector<double> v(vol.data, vol.data + vol.size());
        // The last per-agent slice, after the P post-trade groups.
        double* o = &c.out[c.base(a) + 13 * c.F + 20 + 4 * c.P];
        o[0] = static_cast<double>(nf);
        o[1] = static_cast<double>(buys);
        o[2] = static_cast<double>(sells);
        o[3] = nf == 0 ? 0.0 : o[1] / o[0];
        o[4] = bv;
        o[5] = sv;
        o[6] = bv - sv;
        o[7] = finite_mean(times);
        o[8] = factors_extra::safe_std(times);
        o[9] = finite_mean(v);
        o[10] = factors_extra::safe_std(v);
    }
}

}  // namespace

// Negative post-trade horizons are rejected before anything else, even on a short tape.
Result<std::vector<double>> compute_validation_factors(const ValidationInputs& in) {
    for (double h : in.pt_horizons_sec)
        if (h < 0) return value_error(kMsgNegativePostTrade);
    const uint64_t A = in.agent_market_indices.size(), F = in.fwd_horizons_sec.size(),
                   P = in.pt_horizons_sec.size();
    // The length is computed in 128 bits so an oversized request can be detected. For example, A =
    // 3 gives three pairs and 12 pair values.
    const __int128 L = static_cast<__int128>(A) * values_per_agent(F, P) +
                       static_cast<__int128>(4) * A * (A == 0 ? 0 : A - 1) / 2;
    if (L > static_cast<__int128>(SIZE_MAX / sizeof(double))) return memory_error("校验因子向量过长");
    const size_t n = in.market_timestamps.size();
    // A short tape returns zeros without reading the agent data.
    if (n < kMinRows) return std::vector<double>(static_cast<size_t>(L), 0.0);
    Ctx c(in, F, P, A);
    c.idx.name = "per_agent_market_indices";
    for (auto s : in.agent_market_indices) c.idx.items.emplace_back(s, "per_agent_market_indices[a]");
    c.dirs.name = "per_agent_directions";
    for (auto s : in.agent_directions) c.dirs.items.emplace_back(s, "per_agent_directions[a]");
    c.vols.name = "per_agent_volumes";
    for (auto s : in.agent_volumes) c.vols.items.emplace_back(s, "per_agent_volumes[a]");
    try {
        // The output is sized before any family writes to it, because each family writes through
        // raw pointers at fixed offsets.
        c.out.assign(static_cast<size_t>(L), 0.0);
        derive_series(c);
        forward_return_family(c);
        confirmation_family(c);
        order_book_family(c);
        post_trade_family(c);
        cross_agent_family(c);
        basic_family(c);
        // The extras receive views of c's series and pointers to its forward tables, so c must
        // outlive compute_extra_factors.
        factors_extra::ExtraInputs x;
        x.ts = c.ts;
        x.prices = c.prices;
        x.volumes = c.volumes;
        x.flags = c.flags;
        x.spread_len = c.spread.size();
        x.imbalance = c.imbalance_s();
        x.snapshot_index = c.snap_s();
        x.bid_vol = {in.ob_bid_vol1, "ob_bid_vol1"};
        x.ask_vol = {in.ob_ask_vol1, "ob_ask_vol1"};
        x.bid_prc = {in.ob_bid_prc1, "ob_bid_prc1"};
        x.ask_prc = {in.ob_ask_prc1, "ob_ask_prc1"};
        x.bid_ids = {in.bid_order_ids, "bid_order_ids"};
        x.ask_ids = {in.ask_order_ids, "ask_order_ids"};
        x.idx = c.idx;
        x.sd = c.sd;
        x.fwd_price = &c.fwd_price;
        x.fwd_row = &c.fwd_row;
        x.fwd_horizons = in.fwd_horizons_sec;
        auto extra = factors_extra::compute_extra_factors(x);
        // The extra factors follow the fixed per-agent and pair layout.
        c.out.insert(c.out.end(), extra.begin(), extra.end());
    } catch (const ContractError& e) {
        return value_error(e.what());
    }
    return std::move(c.out);
}

}  // namespace qv::agent_validation
