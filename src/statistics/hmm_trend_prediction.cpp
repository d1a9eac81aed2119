/*
 * Fits a three-state trend model to the start of a price series and filters it forward over the
 * rest. hmm_trend_prediction labels each training position down, flat or up from linear_regression
 * of the log prices in the window before it. It turns label transitions and label-return pairs
 * into smoothed transition and emission matrices plus an initial distribution. Then for each later
 * price it predicts, updates on that step's return class, records the four quantities and adapts
 * both matrices, whose rows are renormalised after every step.
 */
#include "statistics/hmm_trend_prediction.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace qv::statistics {

namespace {

constexpr const char* kMsgTooShort = "价格序列长度太短，无法进行有效的HMM分析";
constexpr const char* kMsgWindowZero = "window必须大于0";

constexpr double kTrainShare = 0.3;        // training prefix: 0.3 N, at least 3 windows
constexpr std::size_t kMinExtra = 10;      // at least window + 10 prices
constexpr double kReturnBand = 0.001;      // |one-step log return| within the band is flat
constexpr double kTransitionPseudo = 3.0;  // per cell (9 per row)
constexpr double kEmissionPseudo = 1.0;    // per cell (3 per row)
constexpr double kInitialPseudo = 1.0;     // per state (3 in total)
constexpr double kInitialFloorA = 0.1;
constexpr double kInitialFloorPi = 0.15;
constexpr double kTransitionConfidence = 0.6;
constexpr double kEmissionConfidence = 0.5;
constexpr double kTransitionGain = 0.1;    // times the learning rate
constexpr double kTransitionDecay = 0.05;  // times the learning rate
constexpr double kEmissionGain = 0.2;      // times the learning rate
constexpr double kRunningFloorA = 0.15;
constexpr double kRunningFloorB = 0.1;
constexpr double kNormaliseMin = 1e-10;
constexpr double kThird = 0.3333333333333333;

// Window label -1 / 0 / +1 to state index 0 / 1 / 2.
int state_of(int label) { return label == -1 ? 0 : (label == 1 ? 2 : 1); }

// Example: a return of 0.002 is class 2, -0.0005 is class 1.
int class_of(double r)
{
    if (r < -kReturnBand) return 0;
    if (r > kReturnBand) return 2;
    return 1;  // includes the band edges and NaN
}

// Index of the largest element; on equal values the higher index wins.
int dominant(const Prob3& v)
{
    int best = 0;
    for (int s = 1; s < 3; ++s)
        if (v[s] >= v[best]) best = s;
    return best;
}

// Raises entries below floor, then rescales the row; since the floor applies first, {0.05, 0.5,
// 0.45} with floor 0.15 becomes about {0.136, 0.455, 0.409}, below the floor again. A row whose
// sum is not above kNormaliseMin, NaN included, becomes uniform.
void floor_and_normalise(Matrix3& m, double floor)
{
    for (auto& row : m) {
        for (double& e : row)
            if (e < floor) e = floor;
        const double sum = row[0] + row[1] + row[2];
        if (sum > kNormaliseMin) {
            for (double& e : row) e /= sum;
        } else {
            row = {kThird, kThird, kThird};
        }
    }
}

// Counts plus a pseudo-count per cell, over the row total plus three pseudo-counts.
Matrix3 smoothed(const std::array<std::array<double, 3>, 3>& count, double pseudo)
{
    Matrix3 m{};
    for (int r = 0; r < 3; ++r) {
        const double total = count[r][0] + count[r][1] + count[r][2];
        // Example counts {2, 0, 1} with pseudo 3: total 3, so the row is {5, 3, 4} / 12.
        for (int c = 0; c < 3; ++c) m[r][c] = (count[r][c] + pseudo) / (total + 3.0 * pseudo);
    }
    return m;
}

}  // namespace

// Least-squares slope of y on x and its R²; fewer than two x values give {0, 0}, and a constant y
// gives R² = 0. Example x = {0, 1, 2}, y = {0, 2, 4}: slope (10 - 6) / (5 - 3) = 2, R² = 1.
std::pair<double, double> linear_regression(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t n = x.size();
    if (n < 2) return {0.0, 0.0};
    const std::size_t common = std::min(n, y.size());
    const double nd = static_cast<double>(n);
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (double v : x) sx += v;
    for (double v : y) sy += v;
    for (std::size_t i = 0; i < common; ++i) sxy += x[i] * y[i];
    for (double v : x) sxx += v * v;
    const double mx = sx / nd, my = sy / nd;
    // Slope = (Σxy - n·mx·my) / (Σx² - n·mx²), with n the size of x.
    const double slope = (sxy - (mx * nd) * my) / (sxx - mx * (mx * nd));
    if (y.empty()) return {slope, 0.0};
    double ss_res = 0.0, ss_tot = 0.0;
    for (std::size_t i = 0; i < common; ++i) {
        const double fitted = my + slope * x[i] - slope * mx;
        ss_res += (y[i] - fitted) * (y[i] - fitted);
    }
    for (double v : y) ss_tot += (v - my) * (v - my);
    const double r2 = ss_tot == 0.0 ? 0.0 : 1.0 - ss_res / ss_tot;
    return {slope, r2};
}

qv::Result<HmmPrediction> hmm_trend_prediction(const std::vector<double>& p, const HmmParams& prm)
{
    const std::size_t n = p.size();
    const std::size_t w = prm.window;
    // Needs at least window + 10 prices; this runs before the window check, so a window of 0 with
    // fewer than 10 prices gets the length message.
    if (n < kMinExtra || n - kMinExtra < w) return qv::value_error(kMsgTooShort);
    // Without a window no label has a return ending at it.
    if (w == 0) return qv::value_error(kMsgWindowZero);
    // Training length is max(0.3 n, 3 w), truncated: n = 200, w = 10 gives 60; n = 30, w = 10
    // gives 30, which leaves no prediction steps.
    const double train = std::max(kTrainShare * static_cast<double>(n), 3.0 * static_cast<double>(w));
    if (train > static_cast<double>(n))
        return qv::value_error("价格序列长度不足以训练HMM: 需要至少3倍窗口长度(" +
                               std::to_string(3 * w) + ")个价格, 实际" + std::to_string(n) + "个");
    const std::size_t l = static_cast<std::size_t>(train);

    // Labels of the training positions from the regression of the window that ends just
    // before each position.
    std::vector<int> label(l, 0);
    std::vector<double> xs(w), ys(w);
    for (std::size_t i = 0; i < w; ++i) xs[i] = static_cast<double>(i);
    for (std::size_t j = w; j < l; ++j) {
        for (std::size_t i = 0; i < w; ++i) ys[i] = std::log(p[j - w + i]);
        const auto [slope, r2] = linear_regression(xs, ys);
        int lab = 0;
        // A label is nonzero only when R² reaches r2_threshold and the slope exceeds
        // slope_threshold in size; positions before w keep label 0.
        if (!(r2 < prm.r2_threshold)) {
            if (slope > prm.slope_threshold) lab = 1;
            else if (slope < -prm.slope_threshold) lab = -1;
        }
        label[j] = lab;
    }
    std::vector<double> ret(l, 0.0);
    // ret[t] is the log return ending at t; ret[0] stays 0 and is never read.
    for (std::size_t t = 1; t < l; ++t) ret[t] = std::log(p[t] / p[t - 1]);

    std::array<std::array<double, 3>, 3> tcount{}, ecount{};
    // Only transitions between two labelled positions, both at or after w, are counted.
    for (std::size_t j = w + 1; j < l; ++j) tcount[state_of(label[j - 1])][state_of(label[j])] += 1.0;
    Matrix3 a = smoothed(tcount, kTransitionPseudo);
    // After smoothing, each row is floored at 0.1 and renormalised.
    for (auto& row : a) {
        for (double& e : row)
            if (e < kInitialFloorA) e = kInitialFloorA;
        const double sum = row[0] + row[1] + row[2];
        if (sum > 0.0)
            for (double& e : row) e /= sum;
    }

    Prob3 states{};
    for (std::size_t j = w; j < l; ++j) {
        // Each labelled position pairs its state with the class of the return ending at it.
        ecount[state_of(label[j])][class_of(ret[j])] += 1.0;
        states[state_of(label[j])] += 1.0;
    }
    Matrix3 b = smoothed(ecount, kEmissionPseudo);

    const double labelled = states[0] + states[1] + states[2];
    Prob3 h{};
    for (int s = 0; s < 3; ++s) {
        // Example state counts {0, 18, 2}: {1, 19, 3} / 23, floored to {0.15, 0.826, 0.15},
        // normalised to about {0.133, 0.734, 0.133}.
        h[s] = (states[s] + kInitialPseudo) / (labelled + 3.0 * kInitialPseudo);
        if (h[s] < kInitialFloorPi) h[s] = kInitialFloorPi;
    }
    const double hsum = h[0] + h[1] + h[2];
    for (double& e : h) e /= hsum;

    HmmPrediction out;
    const std::size_t steps = n - l;
    out.state_predictions.reserve(steps);
    out.updated_state_probs.reserve(steps);
    out.emission_probs.reserve(steps);
    out.transition_probs.reserve(steps);
    const double lr = prm.learning_rate;
    // Each step predicts v = h·a, weights it by b's column for the observed class o, normalises to
    // q, and records the matrices in force before adapting them; t starts at l, at least 3, so p[t
    // - 1] exists.
    for (std::size_t t = l; t < n; ++t) {
        Prob3 v{};
        for (int j = 0; j < 3; ++j) v[j] = h[0] * a[0][j] + h[1] * a[1][j] + h[2] * a[2][j];
        const int o = class_of(std::log(p[t] / p[t - 1]));
        Prob3 q{};
        for (int j = 0; j < 3; ++j) q[j] = v[j] * b[j][o];
        const double qsum = q[0] + q[1] + q[2];
        if (qsum > 0.0) {
            for (double& e : q) e /= qsum;
        } else {
            // If every weighted entry is zero the update falls back to uniform.
            q = {kThird, kThird, kThird};
        }
        out.state_predictions.push_back(v);
        out.updated_state_probs.push_back(q);
        out.emission_probs.push_back(b);
        out.transition_probs.push_back(a);

        // is is the dominant state before the step and js after it; the transition row of is moves
        // toward js only when both exceed 0.6.
        const int is = dominant(h), js = dominant(q);
        if (h[is] > kTransitionConfidence && q[js] > kTransitionConfidence) {
            for (int c = 0; c < 3; ++c) {
                // With learning rate 1, the js cell gains 0.1 and the others shrink by 5 percent
                // before flooring at 0.15 and renormalising.
                if (c == js) a[is][c] += kTransitionGain * lr;
                else a[is][c] *= 1.0 - kTransitionDecay * lr;
            }
        }
        // Both matrices are floored and renormalised every step, whether or not they were adapted.
        floor_and_normalise(a, kRunningFloorA);
        if (q[js] > kEmissionConfidence)
            b[js][o] = kEmissionGain * lr + (1.0 - kEmissionGain * lr) * b[js][o];
        floor_and_normalise(b, kRunningFloorB);
        // The posterior becomes the next step's prior.
        h = q;
    }
    return out;
}

}  // namespace qv::statistics
