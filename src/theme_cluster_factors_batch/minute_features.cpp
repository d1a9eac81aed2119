/*
 * Derives the 12 daily features and 8 micro metrics of one day's minute segment, stock by stock.
 * One pass over the minutes collects two sums per field: finite-only sums for the features, and
 * plain sums for the micro metrics, where a single NaN spreads into the result. The same pass
 * collects the per-minute amounts and the log returns between consecutive closes.
 */
#include "theme_cluster_factors_batch/minute_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qv::theme {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN sorts last, so the median of a list with NaN amounts is still defined (the ratio is NaN anyway).
bool nan_last_less(double a, double b) { return std::isnan(a) ? false : (std::isnan(b) || a < b); }

}  // namespace

double finite_field_mean(const DayBlock& day, size_t stock, size_t field, size_t start, size_t end) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t m = start; m < end; ++m) {
        const double v = day.at(m, stock, field);
        if (std::isfinite(v)) {
            sum += v;
            ++n;
        }
    }
    // The result is NaN when no minute has a finite value, for example when start == end or the
    // field is all NaN.
    return n == 0 ? kNaN : sum / static_cast<double>(n);
}

std::pair<Matrix, Matrix> minute_segment_features(const DayBlock& day, size_t start, size_t end) {
    const size_t n = day.n_stocks;
    Matrix feat(n, 12, 0.0), micro(n, 8, 0.0);
    // len is 0 only when start == end. The minute loop then does not run, but the open read at
    // minute start is still inside the day.
    const double len = static_cast<double>(end - start);
    std::vector<double> rets, amounts;
    for (size_t s = 0; s < n; ++s) {
        auto f = [&](size_t m, size_t field) { return day.at(m, s, field); };
        // Finite sums (features) and plain sums (micro metrics) of every field read.
        double fin[kMinuteFeatureFields] = {}, plain[kMinuteFeatureFields] = {};
        rets.clear();
        amounts.clear();
        for (size_t m = start; m < end; ++m) {
            for (size_t q = 0; q < kMinuteFeatureFields; ++q) {
                const double v = f(m, q);
                plain[q] += v;
                if (std::isfinite(v)) fin[q] += v;
            }
            amounts.push_back(f(m, 2));
            if (m + 1 < end) {
                const double c0 = f(m, 1), c1 = f(m + 1, 1);
                // A return needs both closes positive, and a NaN close fails the test. So any gap
                // removes the returns on both sides of it, and nr can be smaller than len - 1.
                if (c0 > 0 && c1 > 0) rets.push_back(std::log(c1 / c0));
            }
        }
        double* fr = feat.row(s);
        // daily_return: the segment's first open against its last finite close.
        const double open = f(start, 0);
        double close = kNaN;
        // The scan runs back from minute end - 1 to the last finite close; close stays NaN if
        // there is none. Example: open 10 and close 10.5 give 0.05.
        for (size_t m = end; m > start; --m)
            if (std::isfinite(f(m - 1, 1))) {
                close = f(m - 1, 1);
                break;
            }
        fr[0] = (open > 0 && std::isfinite(close)) ? close / open - 1.0 : kNaN;
        const size_t nr = rets.size();
        double mean = 0.0, sd = 0.0;
        if (nr > 0) {
            for (double r : rets) mean += r;
            mean /= static_cast<double>(nr);
            double ss = 0.0;
            for (double r : rets) ss += (r - mean) * (r - mean);
            // This is the population deviation, dividing by nr. Column 1 below stays 0, the
            // matrix's initial value, unless there are at least two returns.
            sd = std::sqrt(ss / static_cast<double>(nr));
        }
        if (len > 1 && nr >= 2) fr[1] = sd;
        const double amt = fin[2];
        // The log amount and the log amount per trade need positive finite sums, otherwise NaN.
        // Column 3 adds 1e-10 so a zero amount gives 0, not a division by zero.
        fr[2] = amt > 0 ? std::log(amt) : kNaN;
        fr[3] = fin[4] / (amt + 1e-10);
        const double trades = fin[6] + fin[7];
        fr[4] = (amt > 0 && trades > 0) ? std::log(amt / trades) : kNaN;
        // Skewness needs at least three returns and a deviation above 1e-10, otherwise column 5
        // stays 0.
        if (len > 2 && nr >= 3 && sd > 1e-10) {
            double s3 = 0.0;
            for (double r : rets) {
                const double z = (r - mean) / sd;
                s3 += z * z * z;
            }
            fr[5] = s3 / static_cast<double>(nr);
        }
        const double ud = fin[10] + fin[11];
        // With no up or down counts the up ratio is 0.5.
        fr[6] = ud > 0 ? fin[10] / ud : 0.5;
        fr[7] = finite_field_mean(day, s, 12, start, end);
        fr[8] = finite_field_mean(day, s, 13, start, end);
        fr[9] = finite_field_mean(day, s, 16, start, end) - finite_field_mean(day, s, 17, start, end);
        // If field 18 has no finite minute, m_last stays end - 1. Fields 18 and 19 are read from
        // the same minute, so field 19 can still be NaN.
        size_t m_last = end - 1;
        for (size_t m = end; m > start; --m)
            if (std::isfinite(f(m - 1, 18))) {
                m_last = m - 1;
                break;
            }
        fr[10] = f(m_last, 18);
        fr[11] = f(m_last, 19);

        double* mr = micro.row(s);
        // The micro metrics use plain sums, so one NaN minute in a field makes every metric built
        // from that field NaN.
        const double e = plain[2] + 1e-10;
        mr[0] = plain[4] / e;
        mr[1] = (plain[4] - plain[5]) / e;
        const double vol = plain[8] + plain[9], cnt = plain[6] + plain[7];
        mr[2] = (vol > 0 && cnt > 0) ? std::log(vol / cnt) : kNaN;
        mr[3] = (plain[13] - plain[12]) / (plain[12] + plain[13] + 1e-10);
        mr[4] = (plain[14] - plain[15]) / (plain[14] + plain[15] + 1e-10);
        // Both vwap fields are averaged over all len minutes, not only the finite ones.
        mr[5] = plain[16] / len - plain[17] / len;
        mr[6] = plain[8] / (vol + 1e-10);
        double median = 0.0;
        if (!amounts.empty()) {
            std::vector<double> sorted = amounts;
            std::sort(sorted.begin(), sorted.end(), nan_last_less);
            // For an even count this picks the upper middle element: with 4 amounts it takes index
            // 2. NaN sorts last, so it becomes the median only when at least half the amounts are
            // NaN.
            median = sorted[sorted.size() / 2];
        }
        double big = 0.0;
        // Only amounts strictly above the median count. A NaN amount never passes the comparison.
        for (double a : amounts)
            if (a > median) big += a;
        mr[7] = big / e;
    }
    return {std::move(feat), std::move(micro)};
}

}  // namespace qv::theme
