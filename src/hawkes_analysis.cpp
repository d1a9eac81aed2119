/*
 * Fits a univariate exponential-kernel Hawkes process to event times and rebuilds its clusters.
 * Both public fits reject NaN times, stably sort events by time with volumes (and prices) carried
 * along, choose a start triple and call fit_sorted. fit_sorted runs the fixed-point estimator,
 * recomputes the per-event intensities with the fitted triple, derives summary values and the
 * log-likelihood, and then assigns each event to its likeliest earlier parent or to a new cluster.
 * The intensity vector is computed once and reused by the cluster step, so event_intensities must
 * run before calculate_cluster_indicators. hawkes_event_indicators then attaches per-event cluster
 * price changes and time gaps.
 */
#include "hawkes_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::hawkes {

namespace {

// Bounds are inclusive, e.g. clamp(0, 0.001, 1000) gives 0.001; an infinite x lands on the nearer
// bound.
double clamp(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }  // NaN x -> lo

// Events numbered in time order; equal times keep their input order.
std::vector<size_t> time_order(View1<double> times, size_t n) {
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), size_t{0});
    // The comparison is a strict weak order only without NaN, which is why both callers run
    // has_nan first.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    return idx;
}

// Only the first n values are checked, so hawkes_event_indicators can pass the length of its
// shortest array.
bool has_nan(View1<double> v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(v[i])) return true;
    return false;
}

// Starting values from the median gap: the kernel decays to a quarter over a median gap.
Triple median_gap_start(const std::vector<double>& t) {
    // The only caller has already required kMinEvents events, so there are at least nine gaps and
    // the median index below is in range.
    const size_t n = t.size();
    std::vector<double> gaps(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) gaps[i] = t[i + 1] - t[i];
    // Two infinite times give a NaN gap: ordered after every number so the sort stays defined.
    std::stable_sort(gaps.begin(), gaps.end(), [](double a, double b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
    });
    // Index (n - 1) / 2 picks the middle gap: 10 events give 9 gaps and index 4; an even gap count
    // takes the upper of the two middle ones.
    const double m = gaps[(n - 1) / 2];
    Triple s;
    // ln 4 divided by the median gap makes exp(-beta·m) equal 1/4; the 0.001 floor keeps beta
    // finite when the median gap is zero, giving beta ≈ 1386.3.
    s.beta = 1.3862943611198906 / std::fmax(m, 0.001);
    // alpha = 0.6·beta starts the branching ratio alpha/beta at 0.6.
    s.alpha = 0.6 * s.beta;
    const double T = t[n - 1] - t[0];
    // mu starts at a quarter of the average event rate: 100 events spanning 50 s give 100/50·0.25
    // = 0.5.
    s.mu = (static_cast<double>(n) / T) * 0.25;
    return s;
}

void derive(Fit& f, const std::vector<double>& t) {
    const Triple& th = f.th;
    // The raw ratio b is reported as branching_ratio; only its copy c, clamped to [0, 0.95],
    // enters the stationary formulas, so b ≥ 1 still yields finite values, e.g. b = 1.2 gives c =
    // 0.95, expected_cluster_size = 20 and mean_intensity = 20·mu.
    const double b = th.alpha / th.beta;
    const double c = std::fmin(std::fmax(b, 0.0), 0.95);
    f.branching_ratio = b;
    f.mean_intensity = th.mu / (1.0 - c);
    f.endogenous_intensity = f.mean_intensity - th.mu;
    f.expected_cluster_size = 1.0 / (1.0 - c);
    // ln 2 / beta is the time for the kernel to halve.
    f.half_life = 0.6931471805599453 / th.beta;
    f.mean_parent_child_interval = 1.0 / th.beta;
    // The likelihood is scored over the span from the first to the last event.
    f.log_likelihood = calculate_log_likelihood(t, t.front(), t.back(), th);
}

}  // namespace

void event_intensities(const std::vector<double>& t, const Triple& th, std::vector<double>& lambda) {
    const size_t n = t.size();
    lambda.resize(n);
    if (n == 0) return;
    // The first event sees no earlier jump, only the baseline plus its own jump.
    lambda[0] = th.mu + th.alpha;
    for (size_t i = 1; i < n; ++i) {
        const double decay = std::exp(-th.beta * (t[i] - t[i - 1]));
        // Only the excess over mu decays between events, then the new event adds alpha: mu = 0.5,
        // alpha = 0.2, beta = 1 and a gap of 1 give lambda = 0.7, then 0.2 + 0.5 + e^-1·0.2 ≈
        // 0.774. Needs t in ascending order.
        lambda[i] = th.alpha + (th.mu + decay * (lambda[i - 1] - th.mu));
    }
}

double calculate_log_likelihood(const std::vector<double>& t, double t_first, double t_last, const Triple& th) {
    std::vector<double> lambda;
    event_intensities(t, th, lambda);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < t.size(); ++i) {
        // The log term uses the intensity just after each event, own jump included, as
        // event_intensities returns it.
        s1 += std::log(lambda[i]);
        s2 += std::exp(-th.beta * (t_last - t[i]));
    }
    // The compensator is mu over the span plus, per event, alpha/beta·(1 - exp(-beta·(t_last -
    // t_i))), summed here as n - s2.
    return s1 - (th.mu * (t_last - t_first) + (th.alpha / th.beta) * (static_cast<double>(t.size()) - s2));
}

Triple estimate_parameters_em(const std::vector<double>& t, uint64_t max_iterations, Triple start,
                              double eps) {
    const size_t n = t.size();
    // With no events there is nothing to fit, and the start triple comes back untouched.
    if (n == 0) return start;
    const double nd = static_cast<double>(n);
    const double T = t[n - 1] - t[0];
    Triple cur;
    cur.mu = clamp(start.mu, 0.001, 1000.0);
    const double a0 = clamp(start.alpha, 0.001, 1000.0);
    // A beta at or below 0.01 is replaced by five divided by the mean gap, clamped to [0.01,
    // 1000]; a beta above 0.01 is kept without an upper clamp.
    cur.beta = start.beta > 0.01 ? start.beta : clamp(5.0 / (T / nd), 0.01, 1000.0);
    // A start with alpha/beta at or above 0.95 is reset to half of beta, i.e. branching ratio 0.5.
    cur.alpha = (a0 / cur.beta < 0.95) ? a0 : 0.5 * cur.beta;
    double L_prev = calculate_log_likelihood(t, t[0], t[n - 1], cur);
    // Zero iterations return the adjusted start without any update.
    if (max_iterations == 0) return cur;

    std::vector<double> lambda(n);
    for (uint64_t k = 1;; ++k) {
        event_intensities(t, cur, lambda);
        double R = 0.0;
        // Each mu/lambda_i, clipped to [0, 1], is the share of event i attributed to the baseline;
        // their sum R is the expected count of background events.
        for (size_t i = 0; i < n; ++i) R += std::fmax(std::fmin(cur.mu / lambda[i], 1.0), 0.0);
        // Pairs further apart than 10/beta are skipped; their kernel weight is below exp(-10),
        // about 4.5e-5.
        const double cutoff = 10.0 / cur.beta;
        double S = 0.0, W = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double C = 0.0, Wi = 0.0;
            for (size_t j = i + 1; j < n; ++j) {
                const double d = t[j] - t[i];
                // t is sorted, so once one gap passes the cutoff all later j do too; the negated
                // test also stops on a NaN gap.
                if (!(d <= cutoff)) break;
                const double e = std::exp(d * (-cur.beta));
                // C, the expected triggered share, counts at most 200 successors of i, while W,
                // the lag-weighted kernel sum, covers every successor inside the time cutoff.
                if (j <= i + 200) C += e * cur.alpha / lambda[j];
                Wi += e * d;
            }
            S += C;
            W += Wi;
        }
        Triple nxt;
        // mu becomes the expected background count over the span, e.g. R = 30 over T = 60 gives
        // 0.5.
        nxt.mu = clamp(R / T, 0.001, 1000.0);
        double a = cur.alpha;
        nxt.beta = cur.beta;
        // Without positive S and W, alpha and beta keep their current values and only mu moves.
        if (S > 0 && W > 0) {
            // alpha becomes the expected number of children per event, S/n.
            a = clamp(S / nd, 0.001, 1000.0);
            // beta = S/W, the inverse of the weighted mean lag: S = 40 and W = 20 give 2.
            nxt.beta = clamp(S / W, 0.01, 1000.0);
        }
        // Stationarity cap: a/beta at or above 0.95 resets alpha to 0.8·beta, e.g. a = 3 and beta
        // = 2 give alpha = 1.6.
        nxt.alpha = (a / nxt.beta < 0.95) ? a : 0.8 * nxt.beta;
        const double L = calculate_log_likelihood(t, t[0], t[n - 1], nxt);
        const bool small_step = std::fabs(nxt.mu - cur.mu) < eps && std::fabs(nxt.alpha - cur.alpha) < eps &&
                                std::fabs(nxt.beta - cur.beta) < eps;
        // The new step is returned, not the previous triple, even when its likelihood fell; k
        // counts from 1, so max_iterations = 1 performs one update.
        if (L - L_prev < eps || small_step || k >= max_iterations) return nxt;
        cur = nxt;
        L_prev = L;
    }
}

Clusters calculate_cluster_indicators(const std::vector<double>& t, const std::vector<double>& v,
                                      const std::vector<double>& lambda, const Triple& th,
                                      const ClusterParams& cp) {
    const size_t n = t.size();
    Clusters out;
    // merge_threshold is clamped to [0, 1]; lower values widen both the backward search window and
    // its time limit below.
    double theta = cp.merge_threshold;
    if (theta < 0) theta = 0;
    if (theta > 1) theta = 1;
    out.root_probabilities.resize(n);
    out.expected_children.resize(n);
    out.assignments.resize(n);
    const double parent_cut = cp.parent_time_threshold_factor / th.beta;
    for (size_t i = 0; i < n; ++i) {
        // Share of event i attributed to the baseline rather than to any earlier event.
        out.root_probabilities[i] = th.mu / lambda[i];
        double E = 0.0;
        // Children are summed over at most max_parent_search_window successors within
        // parent_time_threshold_factor/beta, each term being the kernel share of lambda_j that i
        // contributes.
        for (size_t j = i + 1; j < n && j - i <= cp.max_parent_search_window; ++j) {
            const double d = t[j] - t[i];
            if (!(d <= parent_cut)) break;
            E += std::exp(d * (-th.beta)) * th.alpha / lambda[j];
        }
        out.expected_children[i] = E;
    }
    const double r = std::fmax(1.0 - theta, 0.0);
    // The window widens with 1 - theta: the defaults theta = 0.8 and 500 give r = 0.2 and
    // round(1.4·500) = 700 predecessors.
    const double wf = std::round((1.0 + 2.0 * r) * static_cast<double>(cp.merge_search_window));
    // A NaN or non-positive width becomes 0, so no predecessor is searched; widths at or above
    // 2^64 saturate to UINT64_MAX before the cast.
    const uint64_t w_eff = !(wf > 0) ? 0 : (wf >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(wf));
    // Time limit: the defaults give (20/beta)·(3·0.2 + 1) = 32/beta.
    const double t_m = (cp.merge_time_threshold_factor / th.beta) * (cp.relax_factor_multiplier * r + 1.0);

    std::vector<double> start, end;
    for (size_t i = 0; i < n; ++i) {
        const double p0 = out.root_probabilities[i];
        // The root share is the bar a parent has to beat; on a tie the event stays a root.
        double best = p0;
        size_t parent = SIZE_MAX;
        const uint64_t m = std::min<uint64_t>(i, w_eff);
        for (uint64_t s = 1; s <= m; ++s) {
            const size_t j = i - s;
            const double d = t[i] - t[j];
            // Scanning goes from the nearest predecessor backward, so the first gap past t_m ends
            // it.
            if (d > t_m) break;
            // Share of lambda_i due to event j, the same term that expected_children sums.
            const double p = std::exp(d * (-th.beta)) * th.alpha / lambda[i];
            if (p > best) {
                best = p;
                parent = j;
            }
        }
        int32_t c;
        // A parent is accepted when its share beat the root share and also exceeds theta times the
        // root share.
        if (parent != SIZE_MAX && best > theta * p0) {
            // parent < i, so its cluster id is already assigned.
            c = out.assignments[parent];
            const auto cu = static_cast<size_t>(c);
            if (t[i] < start[cu]) start[cu] = t[i];
            if (t[i] > end[cu]) end[cu] = t[i];
            out.volumes[cu] += v[i];
        } else {
            // New cluster ids are dense, numbered 0, 1, 2, … in the order their first events
            // appear, and they index start, end, volumes and sizes.
            c = static_cast<int32_t>(out.sizes.size());
            start.push_back(t[i]);
            end.push_back(t[i]);
            out.volumes.push_back(v[i]);
            out.sizes.push_back(0);
        }
        out.assignments[i] = c;
        ++out.sizes[static_cast<size_t>(c)];
    }
    out.durations.resize(start.size());
    // Duration is the latest minus the earliest event time of a cluster; a one-event cluster has
    // duration 0.
    for (size_t c = 0; c < start.size(); ++c) out.durations[c] = end[c] - start[c];
    return out;
}

namespace {

// Shared by both fits once the events are sorted: estimate, intensities, derived values, clusters.
Fit fit_sorted(const std::vector<double>& t, const std::vector<double>& v, Triple start, const Options& opt) {
    Fit f;
    f.th = estimate_parameters_em(t, opt.max_iterations, start, opt.tolerance);
    // Intensities from the fitted triple are stored in the Fit and fed to the cluster step below.
    event_intensities(t, f.th, f.intensities);
    derive(f, t);
    // Clusters use the sorted volumes and these intensities, so event i here is the i-th event in
    // time order.
    f.clusters = calculate_cluster_indicators(t, v, f.intensities, f.th, opt.cluster);
    return f;
}

// Tuple order is (mu, alpha, beta).
Triple given(const std::array<double, 3>& g) { return {g[0], g[1], g[2]}; }

}  // namespace

qv::Result<Fit> fit_hawkes_process(View1<double> times, View1<double> volumes, const Options& opt) {
    // Lengths must match exactly here, unlike hawkes_event_indicators, which truncates.
    if (times.size != volumes.size) return qv::value_error(kLengthMismatch);
    const size_t n = times.size;
    // Fewer than kMinEvents (10) events is a value error.
    if (n < kMinEvents) return qv::value_error(kTooFew);
    if (has_nan(times, n)) return qv::value_error(kNaNTime);
    // Volumes follow their times through the same permutation.
    const auto idx = time_order(times, n);
    std::vector<double> t(n), v(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = times[idx[i]];
        v[i] = volumes[idx[i]];
    }
    // Without an initial guess, the start comes from the median gap of the sorted times.
    const Triple start = opt.initial_guess ? given(*opt.initial_guess) : median_gap_start(t);
    return fit_sorted(t, v, start, opt);
}

qv::Result<Fit> hawkes_event_indicators(View1<double> times, View1<double> volumes, View1<double> prices,
                                        const Options& opt) {
    // Arrays of unequal length are cut to the shortest; no minimum beyond one event applies.
    const size_t n = std::min({times.size, volumes.size, prices.size});
    // No event has no first or last time to score the likelihood on.
    if (n == 0) return qv::value_error(kEmpty);
    if (has_nan(times, n)) return qv::value_error(kNaNTime);
    const auto idx = time_order(times, n);
    std::vector<double> t(n), v(n), p(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = times[idx[i]];
        v[i] = volumes[idx[i]];
        p[i] = prices[idx[i]];
    }
    // Fixed start mu = 0.5, alpha = 0.2, beta = 1.0 when no guess is given.
    const Triple start = opt.initial_guess ? given(*opt.initial_guess) : Triple{0.5, 0.2, 1.0};
    Fit f = fit_sorted(t, v, start, opt);

    const auto& assign = f.clusters.assignments;
    const size_t K = f.clusters.sizes.size();
    struct Mark {
        double t = 0, p = 0;
        bool set = false;
    };
    std::vector<Mark> first(K), last(K);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<size_t>(assign[i]);
        // Every cluster id in 0..K-1 has at least one event, so each Mark ends up set; the strict
        // comparison keeps the lowest-index event among equal earliest times.
        if (!first[c].set || t[i] < first[c].t) first[c] = {t[i], p[i], true};
        // Ties on the latest time also keep the earliest-indexed event: a cluster with times 1, 2,
        // 2 and prices 10, 11, 12 gets change 11 - 10 = 1.
        if (!last[c].set || t[i] > last[c].t) last[c] = {t[i], p[i], true};
    }
    f.cluster_price_changes.resize(n);
    f.time_intervals.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<size_t>(assign[i]);
        // Every event of a cluster carries the same change.
        f.cluster_price_changes[i] = last[c].p - first[c].p;
        // Gap to the previous event in sorted order; the first event gets 0.
        f.time_intervals[i] = i == 0 ? 0.0 : t[i] - t[i - 1];
    }
    return f;
}

}  // namespace qv::hawkes
