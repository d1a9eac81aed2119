/*
 * Builds the theme feature expansion for the cube's last day. Today's full-day, opening and
 * closing segments, plus yesterday's closing segment, are extracted and clustered in parallel.
 * Each stock is then written in turn into the Group blocks and the scalar columns, all of which
 * start as NaN. A stock whose full-day label is out of range stays all NaN. The open/close part
 * needs valid opening and closing labels, and the yesterday scalars need a valid label from
 * yesterday.
 */
#include "theme_feature_expansion/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "theme_cluster_factors/theme_pool.hpp"
#include "theme_feature_expansion/segment_clustering.hpp"
#include "theme_feature_expansion/segment_features.hpp"

namespace qv::theme {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double v) { return std::isfinite(v); }

// Cosine of two rows over the positions where both are finite; NaN when either norm is tiny.
double paired_cosine(const double* x, const double* y, size_t n) {
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i)
        if (finite(x[i]) && finite(y[i])) {
            sxy += x[i] * y[i];
            sxx += x[i] * x[i];
            syy += y[i] * y[i];
        }
    if (sxx <= 1e-12 || syy <= 1e-12) return kNaN;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// The result is NaN only when no position has both values finite. Otherwise it is the distance
// over the positions that do.
double paired_l2(const double* x, const double* y, size_t n) {
    double s = 0;
    size_t used = 0;
    for (size_t i = 0; i < n; ++i)
        if (finite(x[i]) && finite(y[i])) {
            s += (x[i] - y[i]) * (x[i] - y[i]);
            ++used;
        }
    return used == 0 ? kNaN : std::sqrt(s);
}

// Unnormalised type-II DCT coefficient k of an 8-bucket path; non-finite points contribute nothing.
double dct8(const double* x, size_t k) {
    // Coefficient k is the sum of x[n] * cos(pi * (2n + 1) * k / 16). For k = 0 this is just the
    // sum of the finite points.
    double s = 0.0;
    for (size_t n = 0; n < 8; ++n)
        if (finite(x[n])) s += x[n] * std::cos(std::numbers::pi * static_cast<double>(2 * n + 1) * static_cast<double>(k) / 16.0);
    return s;
}

// -sum p ln p from negative zero, so a single theme of weight 1 gives -0.0.
double entropy(const SoftAssignment& a) {
    double h = -0.0;
    for (double p : a.probs)
        if (p > 0) h += -(p * std::log(p));
    return h;
}

// With fewer than two themes top_dists[1] is NaN, so the margin is NaN.
double margin(const SoftAssignment& a) { return a.top_dists[1] - a.top_dists[0]; }

// +1 for +0 and positive values, -1 for -0 and negative ones.
double sign_of(double x) { return std::isnan(x) ? kNaN : std::copysign(1.0, x); }

double finite_half_mean(const double* x, size_t from, size_t to) {
    double s = 0;
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        if (finite(x[i])) {
            s += x[i];
            ++n;
        }
    return n == 0 ? kNaN : s / static_cast<double>(n);
}

// Holds today's full-day, opening and closing features and clusterings (f/fk, o/ok, c/ck) and
// yesterday's closing clustering (yk). has_yesterday tells whether yk was filled.
struct Records {
    SegmentDayFeatures f, o, c;
    ClusterDayResult fk, ok, ck, yk;
    bool has_yesterday = false;
};

enum Group : size_t {
    kRetVsPath,
    kFlowVsPath,
    kAmtVsPath,
    kDepthVsPath,
    kRetDct,
    kFlowDct,
    kJointLatent,
    kSoftDists,
    kSoftProbs,
    kThemeGap,
    kOpenCloseRet,
    kOpenClosePath,
    kOpenCloseMargin,
    kFlowToPrice,
    kOpenSignal,
    kExpressionConfirmation,
};

// Writes one stock's slice of each group, whose width comes from kExpansionGroups, and its entry
// in each scalar column. group() copies the values in the order given, from the start of the
// stock's row.
class StockWriter {
public:
    StockWriter(Expansion& out, size_t s) : out_(out), s_(s) {}
    void group(size_t g, std::initializer_list<double> values) {
        double* row = out_.groups[g].data() + s_ * kExpansionGroups[g].width;
        std::copy(values.begin(), values.end(), row);
    }
    double* group_row(size_t g) { return out_.groups[g].data() + s_ * kExpansionGroups[g].width; }
    void scalar(size_t i, double v) { out_.scalars[i][s_] = v; }

private:
    Expansion& out_;
    size_t s_;
};

void write_stock(const Records& r, size_t s, Expansion& out) {
    const auto &F = r.f, &O = r.o, &C = r.c;
    const auto &FK = r.fk, &OK = r.ok, &CK = r.ck, &YK = r.yk;
    // A label at or above n_clusters means the stock has no full-day theme. Its row keeps the NaN
    // it was given.
    const uint64_t lf = FK.labels[s];
    if (lf >= FK.n_clusters) return;
    StockWriter w(out, s);
    const size_t kf = FK.n_clusters, np = F.n_path;
    const auto full = top5_from_dists(FK.distances.data() + s * kf, kf);

    // Groups 0 to 9: the full-day path against the theme's, its DCT, and the soft membership.
    const struct {
        const std::vector<double>* mine;
        const std::vector<double>* theme;
    } vs[] = {{&F.ret_path, &FK.ret_path_mean},
              {&F.flow_path, &FK.flow_path_mean},
              {&F.amt_share_path, &FK.amt_path_mean},
              {&F.depth_path, &FK.depth_path_mean}};
    // Groups 0 to 3 hold stock minus theme mean for each path bucket, over the first min(8,
    // n_path) buckets. Any later bucket stays NaN.
    for (size_t g = 0; g < 4; ++g) {
        double* row = w.group_row(g);
        for (size_t j = 0; j < 8 && j < np; ++j) row[j] = (*vs[g].mine)[s * np + j] - (*vs[g].theme)[lf * np + j];
    }
    const double* ret_path = F.ret_path.data() + s * np;
    const double* flow_path = F.flow_path.data() + s * np;
    const double* depth_path = F.depth_path.data() + s * np;
    double ret_dct[6], flow_dct[6];
    for (size_t k = 0; k < 6; ++k) {
        ret_dct[k] = dct8(ret_path, k);
        flow_dct[k] = dct8(flow_path, k);
    }
    std::copy_n(ret_dct, 6, w.group_row(kRetDct));
    std::copy_n(flow_dct, 6, w.group_row(kFlowDct));
    w.group(kJointLatent, {ret_dct[0], ret_dct[1], flow_dct[0], flow_dct[1], dct8(depth_path, 0), dct8(depth_path, 1)});
    std::copy_n(full.top_dists.data(), 5, w.group_row(kSoftDists));
    std::copy_n(full.top_probs.data(), 5, w.group_row(kSoftProbs));
    // c2 is the second-nearest theme. With a single theme it is 0, which is the stock's own label,
    // so the gaps are 0.
    const size_t c2 = full.second;
    w.group(kThemeGap, {FK.mean_ret[lf] - FK.mean_ret[c2], FK.mean_buy_ratio[lf] - FK.mean_buy_ratio[c2],
                        FK.amt_share[lf] - FK.amt_share[c2]});

    // Scalars 0 to 25 (10 to 16 need yesterday's closing theme).
    w.scalar(0, F.ret[s] - FK.mean_ret[lf]);
    w.scalar(1, F.log_amt[s] - FK.mean_log_amt[lf]);
    w.scalar(2, F.intraday_vol[s] - FK.mean_intraday_vol[lf]);
    w.scalar(3, F.range[s] - FK.mean_range[lf]);
    w.scalar(4, F.close_location[s] - FK.mean_close_location[lf]);
    w.scalar(5, F.flow_efficiency[s] - FK.mean_flow_efficiency[lf]);
    w.scalar(6, F.book_pressure[s] - FK.mean_book_pressure[lf]);
    w.scalar(7, FK.buy_ratio_rank[s]);
    w.scalar(8, FK.flow_rank[s]);
    w.scalar(9, F.amount[s] / (FK.theme_amount[lf] + 1e-6));
    // ly is only read when y is true; the 0 used otherwise is never used.
    const bool y = r.has_yesterday && YK.labels[s] < YK.n_clusters;
    const uint64_t ly = y ? YK.labels[s] : 0;
    if (y) {
        w.scalar(10, YK.mean_buy_ratio[ly]);
        w.scalar(11, YK.ret_std[ly]);
        w.scalar(12, YK.up_ratio[ly]);
        w.scalar(13, YK.theme_amount[ly]);
        w.scalar(14, YK.mean_flow_efficiency[ly]);
        w.scalar(15, YK.leader_gap[ly]);
        w.scalar(16, YK.ret_skew[ly]);
    }
    const double* theme_ret_path = FK.ret_path_mean.data() + lf * np;
    w.scalar(17, paired_cosine(ret_path, theme_ret_path, np));
    w.scalar(18, paired_l2(ret_path, theme_ret_path, np));
    {
        const double* g0 = w.group_row(kRetVsPath);
        // These are the early (buckets 0–3) and late (buckets 4–7) means of the stock's
        // return-path deviation in group 0.
        const double early = finite_half_mean(g0, 0, 4), late = finite_half_mean(g0, 4, 8);
        w.scalar(19, early - late);  // NaN when either half has no finite value
    }
    // This compares the size of the low-order DCT coefficients 0–2 with the size of coefficients
    // 3–5. The 1e-6 keeps a flat path from dividing by zero.
    w.scalar(20, (std::abs(ret_dct[0]) + std::abs(ret_dct[1]) + std::abs(ret_dct[2])) /
                     (std::abs(ret_dct[3]) + std::abs(ret_dct[4]) + std::abs(ret_dct[5]) + 1e-6));
    const double full_margin = margin(full);
    w.scalar(21, full_margin);
    // The margin is divided by the nearest distance, with 1e-6 keeping a zero distance finite.
    w.scalar(22, full_margin / (full.top_dists[0] + 1e-6));
    w.scalar(23, entropy(full));
    w.scalar(24, FK.mean_ret[lf] - FK.mean_ret[c2]);
    w.scalar(25, FK.mean_buy_ratio[lf] - FK.mean_buy_ratio[c2]);

    const uint64_t lo = OK.labels[s], lc = CK.labels[s];
    // Without valid opening and closing labels, the open/close groups and scalars 26 to 51 stay
    // NaN.
    if (lo >= OK.n_clusters || lc >= CK.n_clusters) return;
    const auto open = top5_from_dists(OK.distances.data() + s * OK.n_clusters, OK.n_clusters);
    const auto close = top5_from_dists(CK.distances.data() + s * CK.n_clusters, CK.n_clusters);
    const double open_ret_dev = O.ret[s] - OK.mean_ret[lo];
    const double open_flow_dev = O.net_flow[s] - OK.mean_net_flow[lo];
    const double open_buy_dev = O.buy_ratio[s] - OK.mean_buy_ratio[lo];
    // The stock's depth imbalance against its opening theme's mean book pressure.
    const double open_depth_dev = O.depth_imbalance[s] - OK.mean_book_pressure[lo];
    const double close_ret_dev = C.ret[s] - CK.mean_ret[lc];
    const double close_flow_dev = C.net_flow[s] - CK.mean_net_flow[lc];
    const double open_theme_ret = OK.mean_ret[lo], close_theme_ret = CK.mean_ret[lc];
    const double open_margin = margin(open), close_margin = margin(close);
    const double open_entropy = entropy(open), close_entropy = entropy(close);
    const size_t onp = O.n_path, cnp = C.n_path;
    const double open_path_cos = paired_cosine(O.ret_path.data() + s * onp, OK.ret_path_mean.data() + lo * onp, onp);
    const double open_path_l2 = paired_l2(O.ret_path.data() + s * onp, OK.ret_path_mean.data() + lo * onp, onp);
    const double close_path_cos = paired_cosine(C.ret_path.data() + s * cnp, CK.ret_path_mean.data() + lc * cnp, cnp);
    const double close_path_l2 = paired_l2(C.ret_path.data() + s * cnp, CK.ret_path_mean.data() + lc * cnp, cnp);
    // The two 4-vectors are compared with paired_cosine and paired_l2, so an entry that is NaN in
    // either vector is skipped.
    const double expression[4] = {open_flow_dev, open_buy_dev, open_depth_dev, open_margin};
    const double confirmation[4] = {close_ret_dev, close_theme_ret, close_margin, close_path_cos};
    const double ec_cos = paired_cosine(expression, confirmation, 4);

    w.group(kOpenCloseRet, {open_ret_dev, open_flow_dev, close_ret_dev, close_flow_dev});
    w.group(kOpenClosePath, {open_path_cos, open_path_l2, close_path_cos, close_path_l2, close_path_cos - open_path_cos,
                             close_path_l2 - open_path_l2});
    w.group(kOpenCloseMargin, {open_margin, close_margin, close_margin - open_margin, open_entropy - close_entropy});
    w.group(kFlowToPrice, {open_flow_dev, open_ret_dev, close_flow_dev, close_ret_dev, close_ret_dev - open_flow_dev,
                           close_theme_ret - open_flow_dev});
    w.group(kOpenSignal, {open_buy_dev, close_theme_ret, close_ret_dev, close_ret_dev * open_buy_dev});
    w.group(kExpressionConfirmation, {expression[0], expression[1], expression[2], expression[3], confirmation[0],
                                      confirmation[1], confirmation[2], ec_cos});

    w.scalar(26, open_flow_dev * close_ret_dev);
    w.scalar(27, close_theme_ret * open_buy_dev);
    w.scalar(28, open_flow_dev * close_margin);
    w.scalar(29, close_ret_dev * open_ret_dev);
    w.scalar(30, CK.ret_rank[s] * OK.flow_rank[s]);
    // 1 when the opening flow deviation is positive but the closing return deviation is negative,
    // else 0. A NaN in either gives 0.
    w.scalar(31, (open_flow_dev > 0 && close_ret_dev < 0) ? 1.0 : 0.0);
    w.scalar(32, open_ret_dev - close_ret_dev);
    w.scalar(33, open_flow_dev - close_ret_dev);
    w.scalar(34, OK.amt_share[lo] - CK.amt_share[lc]);
    w.scalar(35, close_ret_dev - open_ret_dev);
    w.scalar(36, close_flow_dev - open_flow_dev);
    w.scalar(37, close_ret_dev * sign_of(open_flow_dev));
    w.scalar(38, CK.flow_rank[s] - OK.flow_rank[s]);
    w.scalar(39, close_margin - open_margin);
    w.scalar(40, open_entropy - close_entropy);
    w.scalar(41, (close_entropy < open_entropy && close_margin > open_margin) ? 1.0 : 0.0);
    w.scalar(42, close_theme_ret - open_theme_ret);
    w.scalar(43, ec_cos);
    w.scalar(44, paired_l2(expression, confirmation, 4));
    // Four tests, each 0 or 1, so the score runs from 0 to 1 in steps of 0.25. A comparison with
    // NaN counts as 0.
    const int agree = (close_theme_ret > 0 && open_buy_dev > 0) + (close_ret_dev > 0 && open_flow_dev > 0) +
                      (close_margin > open_margin) + (open_path_cos < close_path_cos);
    w.scalar(45, 0.25 * agree);
    w.scalar(46, 1.0 - std::abs(OK.flow_rank[s] - CK.ret_rank[s]));
    // Scalars 47 to 51 need yesterday's closing theme and otherwise stay NaN.
    if (!y) return;
    w.scalar(47, open_buy_dev * YK.mean_ret[ly]);
    w.scalar(48, open_flow_dev * YK.mean_buy_ratio[ly]);
    w.scalar(49, open_margin * YK.mean_ret[ly]);
    w.scalar(50, open_entropy * YK.ret_std[ly]);
    w.scalar(51, close_ret_dev * YK.mean_ret[ly]);
}

}  // namespace

// Weights are exp(-(d - d_min)) over finite distances, normalised to sum to 1. Example: distances
// {1, 2} give weights {1, e^-1} and probabilities about {0.731, 0.269}. A non-finite distance gets
// weight 0. If no weight is positive, every probability stays 0.
SoftAssignment top5_from_dists(const double* dists, size_t n) {
    SoftAssignment a;
    a.probs.assign(n, 0.0);
    a.top_dists.fill(kNaN);
    a.top_probs.fill(kNaN);
    if (n == 0) return a;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable and strict: equal distances keep the lower theme first; NaN sorts last.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const double dx = dists[x], dy = dists[y];
        return std::isnan(dx) ? false : (std::isnan(dy) || dx < dy);
    });
    const double d_min = dists[order[0]];
    double total = 0.0;
    for (size_t c : order) {
        const double w = finite(dists[c]) ? std::exp(-(dists[c] - d_min)) : 0.0;
        a.probs[c] = w;
        total += w;
    }
    if (total > 0)
        for (size_t c : order) a.probs[c] /= total;
    // Up to five nearest entries are copied, nearest first. With fewer than five themes the
    // remaining slots stay NaN.
    for (size_t i = 0; i < std::min<size_t>(n, 5); ++i) {
        a.top_dists[i] = dists[order[i]];
        a.top_probs[i] = a.probs[order[i]];
    }
    // With a single theme, second is 0, which is that theme itself.
    a.second = n >= 2 ? order[1] : 0;
    return a;
}

// The checks run in this order: field count, then summary_dim when one is given, then day count.
// The first failure is the one reported.
Status check_expansion_cube(const MinuteCube& cube, const uint64_t* summary_dim) {
    if (cube.n_fields < kSegmentFields) return value_error("minute_data字段数不足，至少需要34列");
    if (summary_dim != nullptr && !valid_summary_dim(*summary_dim)) return value_error(kMsgSummaryDim);
    if (cube.n_days == 0) return value_error(kMsgCubeNoDays);
    return ok();
}

Result<Expansion> compute_theme_feature_expansion(const MinuteCube& cube, uint64_t k, uint64_t summary_dim,
                                                  uint64_t n_threads) {
    QV_TRY_STATUS(check_expansion_cube(cube, &summary_dim));
    QV_ASSIGN_OR_RETURN(auto arena, theme_pool(n_threads));
    // The day check guarantees n_days >= 1, so today is the last valid day index.
    const size_t today = cube.n_days - 1, n = cube.n_stocks;
    Records rec;
    rec.has_yesterday = cube.n_days >= 2;
    // Only today's three segments and yesterday's closing segment feed the features; each is a pure
    // function of its day's block, so they run side by side.
    struct Job {
        SegmentKind kind;
        size_t day;
        SegmentDayFeatures* features;
        ClusterDayResult* clusters;
    };
    SegmentDayFeatures yesterday_close;
    std::vector<Job> jobs = {{SegmentKind::FullDay, today, &rec.f, &rec.fk},
                             {SegmentKind::Opening, today, &rec.o, &rec.ok},
                             {SegmentKind::Closing, today, &rec.c, &rec.ck}};
    // Yesterday's closing features are kept only in this local; of yesterday, only its clustering
    // reaches the stock writer.
    if (rec.has_yesterday) jobs.push_back({SegmentKind::Closing, today - 1, &yesterday_close, &rec.yk});
    // Each job writes only to its own Records members, so the parallel jobs share nothing they
    // modify.
    arena.parallel_for(0, jobs.size(), [&](size_t i) {
        const auto& j = jobs[i];
        const auto span = segment_span(j.kind, cube.n_minutes);
        *j.features = extract_segment_day(DayBlock::of(cube, j.day), span.start, span.end, span.n_path, summary_dim);
        *j.clusters = cluster_segment_day(*j.features, k);
    });

    Expansion out;
    out.n_stocks = n;
    // Every group and scalar starts as NaN, so a stock or section that write_stock skips reads as
    // NaN.
    for (const auto& g : kExpansionGroups) out.groups.emplace_back(n * g.width, kNaN);
    out.scalars.assign(kExpansionScalars.size(), std::vector<double>(n, kNaN));
    // Stocks are written one by one on the calling thread, after every segment job has finished.
    for (size_t s = 0; s < n; ++s) write_stock(rec, s, out);
    return out;
}

}  // namespace qv::theme
