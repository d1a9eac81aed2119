/*
 * For each row, finds the non-overlapping windows later and earlier in the series that correlate
 * most and least with the price window ending at that row, and reports the row gaps and summed
 * volumes. CorrelationEngine stores each window's sum, population sigma and prices once, so
 * scoring a pair costs one dot product. Extremes keeps the first maximum and minimum along a scan.
 * Each side also searches for the least correlated window strictly between the row's window and
 * its best match.
 */
#include "statistics/local_correlation.hpp"

#include <cmath>
#include <limits>

namespace qv::statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = 2.220446049250313e-16;
constexpr const char* kMsgLength = "价格序列和成交量序列长度必须相同";
constexpr const char* kMsgWindow = "窗口大小必须大于0";

// Per-call table of the valid windows (no NaN, population sigma above epsilon), one row of
// prices per window so that a score is one dot product plus stored sums.
class CorrelationEngine {
public:
    CorrelationEngine(const std::vector<double>& p, std::size_t w) : w_(w), n_(p.size())
    {
        // Row r holds the window of prices r to r+w-1; when n < w there are no rows.
        const std::size_t rows = n_ >= w ? n_ - w + 1 : 0;
        prices_.resize(rows * w);
        sum_.assign(rows, 0.0);
        sigma_.assign(rows, 0.0);
        valid_.assign(rows, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const double* x = p.data() + r;
            bool has_nan = false;
            double s = 0.0;
            for (std::size_t k = 0; k < w; ++k) {
                has_nan = has_nan || std::isnan(x[k]);
                s += x[k];
            }
            // Windows with a NaN, or with sigma not above kEps, stay invalid and are never scored,
            // which keeps the division in score finite.
            if (has_nan) continue;
            const double mean = s / static_cast<double>(w);
            double ss = 0.0;
            for (std::size_t k = 0; k < w; ++k) ss += (x[k] - mean) * (x[k] - mean);
            const double sigma = std::sqrt(ss / static_cast<double>(w));
            if (!(sigma > kEps)) continue;
            valid_[r] = 1;
            sum_[r] = s;
            sigma_[r] = sigma;
            std::copy(x, x + w, prices_.begin() + static_cast<std::ptrdiff_t>(r * w));
        }
    }

    // Windows are named by the row p of their last price.
    bool valid(std::size_t p) const { return valid_[p + 1 - w_]; }

    // Pearson correlation from the stored sums, (w·dot − Sa·Sb) / (w²·σa·σb). For w = 2 with
    // windows 1,2 and 2,4: dot 10, sums 3 and 6, numerator 2, sigmas 0.5 and 1, denominator 2,
    // score 1.
    double score(std::size_t a, std::size_t b) const
    {
        const std::size_t ra = a + 1 - w_, rb = b + 1 - w_;
        const double* x = prices_.data() + ra * w_;
        const double* y = prices_.data() + rb * w_;
        double dot = 0.0;
        for (std::size_t k = 0; k < w_; ++k) dot += x[k] * y[k];
        const double wd = static_cast<double>(w_);
        return (wd * dot - sum_[ra] * sum_[rb]) / (wd * wd * sigma_[ra] * sigma_[rb]);
    }

private:
    std::size_t w_, n_;
    std::vector<double> prices_, sum_, sigma_;
    std::vector<char> valid_;
};

double volume_sum(const std::vector<double>& v, std::size_t from, std::size_t to_inclusive)
{
    double s = 0.0;
    for (std::size_t t = from; t <= to_inclusive; ++t) s += v[t];
    return s;
}

// First largest and first smallest score along the scan order of `candidates`.
struct Extremes {
    bool found = false;
    std::size_t jmax = 0, jmin = 0;
    double smax = 0.0, smin = 0.0;

    // The comparisons are strict, so on a tie the index offered first is kept.
    void offer(std::size_t j, double s)
    {
        if (!found) {
            found = true;
            jmax = jmin = j;
            smax = smin = s;
            return;
        }
        if (s > smax) {
            smax = s;
            jmax = j;
        }
        if (s < smin) {
            smin = s;
            jmin = j;
        }
    }
};

}  // namespace

const std::array<std::string, kLocalCorrelationColumns>& local_correlation_names()
{
    static const std::array<std::string, kLocalCorrelationColumns> names = {
        "向后corr最大处间隔行数",
        "向后corr最大处间隔volume总和",
        "向后corr最小处间隔行数",
        "向后corr最小处间隔volume总和",
        "向后与corr最大处之间的corr最小处间隔行数",
        "向后与corr最大处之间的corr最小处间隔volume总和",
        "向前corr最大处间隔行数",
        "向前corr最大处间隔volume总和",
        "向前corr最小处间隔行数",
        "向前corr最小处间隔volume总和",
        "向前与corr最大处之间的corr最小处间隔行数",
        "向前与corr最大处之间的corr最小处间隔volume总和",
    };
    return names;
}

qv::Result<std::vector<double>> local_correlation(qv::View1<double> prices, qv::View1<double> volumes,
                                                  std::size_t window_size)
{
    if (prices.size != volumes.size) return qv::value_error(kMsgLength);
    if (window_size == 0) return qv::value_error(kMsgWindow);
    const std::size_t n = prices.size, w = window_size;
    constexpr std::size_t C = kLocalCorrelationColumns;
    std::vector<double> out(n * C, kNaN);
    // Rows start at w, so w ≥ n leaves every row NaN, and rows below w are always NaN.
    if (w >= n) return out;  // no row from w on

    std::vector<double> p(n), vol(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = prices[i];
        vol[i] = volumes[i];
    }
    const CorrelationEngine eng(p, w);

    for (std::size_t i = w; i < n; ++i) {
        if (!eng.valid(i)) continue;
        double* row = out.data() + i * C;

        // Later side: windows ending at i+w .. n-1 do not overlap the window of i.
        if (i + w <= n - 1) {
            Extremes ex;
            for (std::size_t j = i + w; j < n; ++j)
                if (eng.valid(j)) ex.offer(j, eng.score(i, j));
            if (ex.found) {
                // Gaps count rows from i to the match's last row, and volume covers rows i+1
                // through that row. With w = 3, i = 5 and a match ending at 9, the gap is 4 and
                // the volume sums rows 6 to 9.
                row[0] = static_cast<double>(ex.jmax - i);
                row[1] = volume_sum(vol, i + 1, ex.jmax);
                row[2] = static_cast<double>(ex.jmin - i);
                row[3] = volume_sum(vol, i + 1, ex.jmin);
                // Column 4 is 0 whenever a later match exists. The between search runs only when
                // jmax − i ≥ 2w; otherwise column 5 stays NaN.
                row[4] = 0.0;
                if (ex.jmax - i >= 2 * w) {
                    Extremes between;
                    // k covers window ends whose windows start after row i and end before the
                    // window of jmax begins.
                    for (std::size_t k = i + w; k <= ex.jmax - w; ++k)
                        if (eng.valid(k)) between.offer(k, eng.score(i, k));
                    if (between.found) {
                        row[4] = static_cast<double>(between.jmin - i);
                        row[5] = volume_sum(vol, i + 1, between.jmin);
                    }
                }
            }
        }

        // Earlier side: windows ending at i-w down to w-1, nearest first.
        if (i >= 2 * w - 1) {
            Extremes ex;
            // Because the test decrements j, the first window checked ends at i−w and the last at
            // w−1, so ties favour the nearest earlier window.
            for (std::size_t j = i - w + 1; j-- > w - 1;)
                if (eng.valid(j)) ex.offer(j, eng.score(i, j));
            if (ex.found) {
                row[6] = static_cast<double>(i - ex.jmax);
                // Earlier volumes run from the match's last row through i−1; row i itself is
                // excluded.
                row[7] = volume_sum(vol, ex.jmax, i - 1);
                row[8] = static_cast<double>(i - ex.jmin);
                row[9] = volume_sum(vol, ex.jmin, i - 1);
                row[10] = 0.0;
                if (i - ex.jmax >= 2 * w) {
                    Extremes between;
                    // This mirrors the later side: windows ending at jmax+w through i−w lie wholly
                    // between the two windows.
                    for (std::size_t k = ex.jmax + w; k <= i - w; ++k)
                        if (eng.valid(k)) between.offer(k, eng.score(i, k));
                    if (between.found) {
                        row[10] = static_cast<double>(i - between.jmin);
                        row[11] = volume_sum(vol, between.jmin, i - 1);
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace qv::statistics
