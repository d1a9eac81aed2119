/*
 * Implements several statistics routines. Least-squares fitting adds an intercept column, forms
 * the normal equations and solves them by LU decomposition without pivoting; prediction and
 * NaN-aware residuals build on this. Rolling dispersion takes log returns at a fixed interval
 * once, then computes volatility, a coefficient of variation or a quartile coefficient for each
 * window, splitting the work across the shared pool for long series. Run lengths use a monotonic
 * stack. Column-wise correlation pairs up the columns of two matrices and runs either on a private
 * pool of up to ten threads or serially, with the same per-column function.
 */
#include "statistics/statistics.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "common/pool.hpp"

namespace qv::statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kMsgAxis = "当前仅支持按列计算相关系数(axis=0)";
constexpr const char* kMsgRows = "两个数据框的行数必须相同";
constexpr const char* kMsgPoolPrefix = "线程池创建失败: ";
constexpr const char* kMsgInterval = "interval必须大于0";

// Builds the message from the fixed description followed by both counts.
std::string shape_message(const char* what, std::size_t expected, std::size_t got)
{
    return std::string(what) + ": 期望 " + std::to_string(expected) + ", 实际 " + std::to_string(got);
}

// ---- least squares ----------------------------------------------------------------

// Row-major design matrix: a column of ones, then the regressors.
std::vector<double> design_matrix(qv::View2<double> x)
{
    // The width w is cols + 1 so that column 0 can hold the intercept; for example, 3 rows by 2
    // regressors give a 3 × 3 buffer of 9 doubles.
    const std::size_t n = x.rows, w = x.cols + 1;
    std::vector<double> d(n * w);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = d.data() + i * w;
        row[0] = 1.0;
        for (std::size_t j = 0; j < x.cols; ++j) row[j + 1] = x(i, j);
    }
    return d;
}

// Normal equations A = X'X, b = X'y; every element sums over the rows in ascending order.
void normal_equations(const std::vector<double>& d, std::size_t n, std::size_t w, const double* y,
                      std::vector<double>& a, std::vector<double>& b)
{
    a.assign(w * w, 0.0);
    b.assign(w, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = d.data() + i * w;
        const double yi = y[i];
        // Only the upper triangle (c ≥ r) is accumulated, which halves the multiply-adds for A.
        for (std::size_t r = 0; r < w; ++r) {
            const double xr = row[r];
            double* arow = a.data() + r * w;
            for (std::size_t c = r; c < w; ++c) arow[c] += xr * row[c];
            b[r] += xr * yi;
        }
    }
    // Copies the upper triangle into the lower half so that the LU solver sees a full symmetric
    // matrix.
    for (std::size_t r = 0; r < w; ++r)
        for (std::size_t c = 0; c < r; ++c) a[r * w + c] = a[c * w + r];
}

std::vector<double> fit(const std::vector<double>& d, std::size_t n, std::size_t w, const double* y)
{
    std::vector<double> a, b;
    normal_equations(d, n, w, y, a, b);
    return solve_linear_system3(a, b);
}

// A dot product of one design row with beta; beta[0] multiplies the constant 1, so it acts as the
// intercept.
double predict_row(const double* row, const std::vector<double>& beta)
{
    double s = 0.0;
    for (std::size_t j = 0; j < beta.size(); ++j) s += row[j] * beta[j];
    return s;
}

// Copies the first n elements of a possibly strided view into contiguous memory for the loops that
// follow.
std::vector<double> gather(qv::View1<double> v, std::size_t n)
{
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = v[i];
    return out;
}

// ---- rolling dispersion -------------------------------------------------------------

// Positions handled together so that the per-return loops run over contiguous memory;
// each position still sums its own returns in index order.
constexpr std::size_t kBlock = 256;

// Sixteen positions side by side in four independent groups of four lanes (the additions of one
// position depend on each other, so several positions keep the adder busy); each lane performs
// exactly the scalar sequence of its position. Built for AVX2 where the processor has it.
using Lanes = double __attribute__((vector_size(32)));
// Each iteration covers kWidth = 16 positions as kPairs = 4 vectors of four doubles.
constexpr std::size_t kWidth = 16, kPairs = kWidth / 4;

// memcpy avoids any alignment requirement of the vector type when loading four consecutive
// doubles.
inline Lanes load(const double* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// On GCC for x86-64, this builds an AVX2 version and a default version, and the loader picks one
// according to the CPU.
__attribute__((target_clones("avx2", "default")))
#endif
void moments_block(const double* ret, std::size_t first_start, std::size_t count, std::size_t r_count,
                   std::size_t interval, double* mean, double* var)
{
    const double rd = static_cast<double>(r_count);
    std::size_t q = 0;
    for (; q + kWidth <= count; q += kWidth) {
        const double* base = ret + first_start + q;
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
        for (std::size_t k = 0; k < r_count; ++k) {
            const double* row = base + k * interval;
            s0 += load(row);
            s1 += load(row + 4);
            s2 += load(row + 8);
            s3 += load(row + 12);
        }
        // With r_count 0, the sums stay zero and 0/0 gives NaN for both mean and variance.
        const Lanes m0 = s0 / rd, m1 = s1 / rd, m2 = s2 / rd, m3 = s3 / rd;
        Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (std::size_t k = 0; k < r_count; ++k) {
            const double* row = base + k * interval;
            const Lanes d0 = load(row) - m0, d1 = load(row + 4) - m1, d2 = load(row + 8) - m2,
                        d3 = load(row + 12) - m3;
            a0 += d0 * d0;
            a1 += d1 * d1;
            a2 += d2 * d2;
            a3 += d3 * d3;
        }
        const Lanes out_mean[kPairs] = {m0, m1, m2, m3};
        const Lanes out_var[kPairs] = {a0 / rd, a1 / rd, a2 / rd, a3 / rd};
        std::memcpy(mean + q, out_mean, sizeof out_mean);
        std::memcpy(var + q, out_var, sizeof out_var);
    }
    for (; q < count; ++q) {
        const double* base = ret + first_start + q;
        double s = 0.0;
        for (std::size_t k = 0; k < r_count; ++k) s += base[k * interval];
        const double mu = s / rd;
        double acc = 0.0;
        for (std::size_t k = 0; k < r_count; ++k) {
            const double dv = base[k * interval] - mu;
            acc += dv * dv;
        }
        mean[q] = mu;
        var[q] = acc / rd;
    }
}

// Sorts `s` in place, so the caller's buffer is reordered. For example, 1..8 gives median 4.5, q1
// = (2 + 3)/2 = 2.5 and q3 = (6 + 7)/2 = 6.5, so the result is 4 / 4.5 ≈ 0.889. With 1..5, median
// 3, q1 = s[1] = 2 and q3 = s[3] = 4 give 2/3.
double qcv_of(std::vector<double>& s)
{
    const std::size_t r = s.size();
    // No return, or a NaN among them: no order statistics exist, so no value.
    if (r == 0) return kNaN;
    for (double v : s)
        if (std::isnan(v)) return kNaN;
    std::sort(s.begin(), s.end());
    const double median = (r % 2 == 1) ? s[r / 2] : (s[r / 2 - 1] + s[r / 2]) * 0.5;
    // A median near zero would make the ratio blow up, so it gives NaN instead.
    if (std::fabs(median) < kEpsilon) return kNaN;
    double q1, q3;
    if (r % 4 == 0) {
        q1 = (s[r / 4 - 1] + s[r / 4]) * 0.5;
        q3 = (s[3 * r / 4 - 1] + s[3 * r / 4]) * 0.5;
    } else {
        q1 = s[r / 4];
        q3 = s[3 * r / 4];
    }
    const double iqr = q3 - q1;
    if (iqr < 0.0 || std::isnan(iqr)) return kNaN;
    return iqr / std::fabs(median);
}

// ---- run lengths --------------------------------------------------------------------

template <class Stops>
std::vector<std::int64_t> run_lengths(const std::vector<double>& s, Stops stops)
{
    std::vector<std::int64_t> out(s.size());
    std::vector<std::size_t> stack;
    stack.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        while (!stack.empty() && !stops(s[stack.back()], s[i])) stack.pop_back();
        out[i] = stack.empty() ? static_cast<std::int64_t>(i + 1)
                               : static_cast<std::int64_t>(i - stack.back());
        stack.push_back(i);
    }
    return out;
}

// ---- column-wise correlation ----------------------------------------------------------

qv::Status check_corrwith(qv::View2<double> df1, qv::View2<double> df2, std::int32_t axis)
{
    // Only column-wise correlation (axis 0) is handled; any other axis is rejected.
    if (axis != 0) return qv::value_error(kMsgAxis);
    if (df1.rows != df2.rows) return qv::value_error(kMsgRows);
    return qv::ok();
}

qv::View1<double> column(qv::View2<double> m, std::size_t j)
{
    // A view of column j with no copy: it starts j column strides in and steps by the row stride
    // for `rows` elements.
    return qv::View1<double>{m.data + static_cast<std::ptrdiff_t>(j) * m.col_stride, m.rows, m.row_stride};
}

}  // namespace

// ---- least squares ------------------------------------------------------------------------

std::vector<double> solve_linear_system3(const std::vector<double>& a, const std::vector<double>& b)
{
    // Doolittle LU with a unit diagonal in l and no pivoting; the size m comes from b, and a must
    // hold m·m row-major values. A zero pivot u[j][j] divides by zero and leaves inf or NaN in
    // beta. Forward substitution solves l·z = b, then back substitution solves u·beta = z.
    const std::size_t m = b.size();
    std::vector<double> l(m * m, 0.0), u(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            if (j < i) {
                double s = 0.0;
                for (std::size_t t = 0; t < j; ++t) s += l[i * m + t] * u[t * m + j];
                l[i * m + j] = (a[i * m + j] - s) / u[j * m + j];
            } else {
                double s = 0.0;
                for (std::size_t t = 0; t < i; ++t) s += l[i * m + t] * u[t * m + j];
                u[i * m + j] = a[i * m + j] - s;
                if (j == i) l[i * m + i] = 1.0;
            }
        }
    }
    std::vector<double> z(m), beta(m);
    for (std::size_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (std::size_t t = 0; t < i; ++t) s += l[i * m + t] * z[t];
        z[i] = b[i] - s;
    }
    // `i-- > 0` counts down to 0 with an unsigned index without wrapping past it.
    for (std::size_t i = m; i-- > 0;) {
        double s = 0.0;
        for (std::size_t t = i + 1; t < m; ++t) s += u[i * m + t] * beta[t];
        beta[i] = (z[i] - s) / u[i * m + i];
    }
    return beta;
}

qv::Result<std::vector<double>> ols(qv::View2<double> x, qv::View1<double> y, bool calculate_r2)
{
    const std::size_t n = x.rows, w = x.cols + 1;
    if (y.size != n) return qv::value_error(shape_message("y的长度必须等于x的行数", n, y.size));
    // With no rows, the mean of y would be 0/0.
    if (calculate_r2 && n == 0) return qv::value_error("计算R²需要至少一个观测值");
    const std::vector<double> d = design_matrix(x);
    const std::vector<double> yv = gather(y, n);
    std::vector<double> beta = fit(d, n, w, yv.data());
    if (!calculate_r2) return beta;

    double sum = 0.0;
    for (double v : yv) sum += v;
    const double mean = sum / static_cast<double>(n);
    double tss = 0.0, rss = 0.0;
    for (double v : yv) tss += (v - mean) * (v - mean);
    for (std::size_t i = 0; i < n; ++i) {
        const double e = yv[i] - predict_row(d.data() + i * w, beta);
        rss += e * e;
    }
    // R² is appended after the w coefficients, so the result has w + 1 elements; a constant y
    // makes tss 0 and the ratio undefined.
    beta.push_back(1.0 - rss / tss);
    return beta;
}

qv::Result<std::vector<double>> ols_predict(qv::View2<double> x, qv::View1<double> y,
                                            qv::View2<double> x_pred)
{
    const std::size_t n = x.rows, w = x.cols + 1;
    if (y.size != n) return qv::value_error(shape_message("y的长度必须等于x的行数", n, y.size));
    // x_pred may have any number of rows but must have as many regressors as x.
    if (x_pred.cols != x.cols)
        return qv::value_error(shape_message("x_pred的列数必须等于x的列数", x.cols, x_pred.cols));
    const std::vector<double> yv = gather(y, n);
    const std::vector<double> beta = fit(design_matrix(x), n, w, yv.data());
    const std::vector<double> dp = design_matrix(x_pred);
    std::vector<double> out(x_pred.rows);
    for (std::size_t i = 0; i < x_pred.rows; ++i) out[i] = predict_row(dp.data() + i * w, beta);
    return out;
}

qv::Result<std::vector<double>> ols_residuals(qv::View2<double> x, qv::View1<double> y)
{
    const std::size_t n = x.rows, k = x.cols, w = k + 1;
    // y may be longer than x; entries past row n are not read.
    if (y.size < n)
        return qv::value_error(shape_message("y的长度不能少于x的行数", n, y.size));
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // A row takes part only if y and every regressor are non-NaN; rows left out keep NaN in
        // the output.
        bool complete = !std::isnan(y[i]);
        for (std::size_t j = 0; complete && j < k; ++j) complete = !std::isnan(x(i, j));
        if (complete) rows.push_back(i);
    }
    std::vector<double> out(n, kNaN);
    if (rows.empty()) return out;

    const std::size_t c = rows.size();
    std::vector<double> d(c * w), yc(c);
    for (std::size_t r = 0; r < c; ++r) {
        double* row = d.data() + r * w;
        row[0] = 1.0;
        for (std::size_t j = 0; j < k; ++j) row[j + 1] = x(rows[r], j);
        yc[r] = y[rows[r]];
    }
    const std::vector<double> beta = fit(d, c, w, yc.data());
    // Residuals go back to their original row positions through `rows`.
    for (std::size_t r = 0; r < c; ++r) out[rows[r]] = yc[r] - predict_row(d.data() + r * w, beta);
    return out;
}

// ---- rolling dispersion ----------------------------------------------------------------------

qv::Result<qv::LargeVector<double>> rolling_dispersion(qv::View1<double> p, std::size_t lookback,
                                                      std::size_t interval, std::size_t min_periods,
                                                      Dispersion kind)
{
    if (interval == 0) return qv::value_error(kMsgInterval);
    const std::size_t n = p.size;
    // Left unwritten here: the pool's workers write every position, so the pages of the result (and
    // of the returns) are first touched in parallel instead of being filled on one thread beforehand.
    qv::LargeVector<double> out(n);
    // This counts the prices sampled at step `interval` inside the lookback. For example, lookback
    // 10 and interval 3 give 9/3 + 1 = 4 samples at offsets 0, 3, 6 and 9, so r_count is 3
    // returns.
    const std::size_t samples = lookback == 0 ? 0 : (lookback - 1) / interval + 1;
    // min_periods counts samples; 0 sets no minimum, and every window has `samples` of them.
    const bool none = lookback == 0 || lookback > n || samples < min_periods;
    const std::size_t r_count = none ? 0 : samples - 1;

    // Positions are independent: the logarithms, then blocks of positions, run on the shared pool
    // when the series is long (each position still sums its own returns in index order).
    constexpr std::size_t kTask = std::size_t(1) << 15;
    // Splits `count` into tasks of 32768. A single task runs inline on the calling thread;
    // otherwise task b covers [b·kTask, min(count, (b+1)·kTask)) on the shared pool. For example,
    // 70000 positions give 3 tasks.
    auto spread = [&](std::size_t count, auto&& body) {
        const std::size_t tasks = (count + kTask - 1) / kTask;
        if (tasks <= 1) {
            if (count > 0) body(0, count);
            return;
        }
        pool::shared_arena().parallel_for(0, tasks, [&](std::size_t b) {
            body(b * kTask, std::min(count, (b + 1) * kTask));
        });
    };
    if (none) {
        spread(n, [&](std::size_t lo, std::size_t hi) { std::fill(out.begin() + lo, out.begin() + hi, kNaN); });
        return out;
    }

    // The return between t and t + interval is the same whichever window uses it, so it is
    // taken once: ret[t] = ln(p[t + interval] / p[t]).
    const std::size_t n_ret = n > interval ? n - interval : 0;
    qv::LargeVector<double> ret(n_ret);
    const std::size_t first = lookback - 1;
    // One pass over max(n_ret, first) indices both computes the returns and writes the leading
    // NaNs, so each task handles its own slice of both.
    spread(std::max(n_ret, first), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < std::min(hi, n_ret); ++t) ret[t] = std::log(p[t + interval] / p[t]);
        for (std::size_t i = lo; i < std::min(hi, first); ++i) out[i] = kNaN;  // no full window yet
    });

    if (kind == Dispersion::Qcv) {
        spread(n - first, [&](std::size_t lo, std::size_t hi) {
            // Each task has its own buffer, which is refilled for every position because qcv_of
            // sorts it.
            std::vector<double> s(r_count);
            for (std::size_t i = first + lo; i < first + hi; ++i) {
                // Window i begins at start = i + 1 − lookback. For example, lookback 10, interval
                // 3 and i = 9 give start 0 and ret[0], ret[3], ret[6].
                const std::size_t start = i + 1 - lookback;
                for (std::size_t k = 0; k < r_count; ++k) s[k] = ret[start + k * interval];
                out[i] = qcv_of(s);
            }
        });
        return out;
    }

    // With task bounds at multiples of kBlock, each task's blocks start kBlock apart from first; a
    // short final block is cut by the min below.
    static_assert(kTask % kBlock == 0);
    spread(n - first, [&](std::size_t lo, std::size_t hi) {
        double mean[kBlock], var[kBlock];
        for (std::size_t i0 = first + lo; i0 < first + hi; i0 += kBlock) {
            const std::size_t count = std::min(kBlock, first + hi - i0);
            moments_block(ret.data(), i0 + 1 - lookback, count, r_count, interval, mean, var);
            for (std::size_t q = 0; q < count; ++q) {
                double v;
                // Volatility is the standard deviation. The other measure divides it by |mean| and
                // gives NaN when the mean is within kEpsilon of zero. A variance of zero or less
                // gives 0 in both.
                if (kind == Dispersion::Volatility) {
                    v = var[q] > 0.0 ? std::sqrt(var[q]) : 0.0;
                } else if (std::fabs(mean[q]) < kEpsilon) {
                    v = kNaN;
                } else {
                    v = var[q] > 0.0 ? std::sqrt(var[q]) / std::fabs(mean[q]) : 0.0;
                }
                out[i0 + q] = v;
            }
        }
    });
    return out;
}

// ---- run lengths -------------------------------------------------------------------------------

std::vector<std::int64_t> max_range_loop(const std::vector<double>& s, bool allow_equal)
{
    // With ties allowed, an earlier equal value does not stop the run, so it is popped and the run
    // extends past it.
    if (allow_equal) return run_lengths(s, [](double e, double v) { return e > v; });
    return run_lengths(s, [](double e, double v) { return e >= v; });
}

std::vector<std::int64_t> min_range_loop(const std::vector<double>& s, bool allow_equal)
{
    if (allow_equal) return run_lengths(s, [](double e, double v) { return e < v; });
    return run_lengths(s, [](double e, double v) { return e <= v; });
}

// ---- column-wise correlation --------------------------------------------------------------------

double calculate_correlation_optimized(qv::View1<double> x, qv::View1<double> y, bool drop_na)
{
    // The length comes from x; the corrwith callers check first that both frames have the same
    // number of rows.
    const std::size_t rows = x.size;
    if (rows == 0) return kNaN;
    std::vector<double> px, py;
    px.reserve(rows);
    py.reserve(rows);
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double a = x[i], b = y[i];
        if (std::isnan(a) || std::isnan(b)) continue;
        px.push_back(a);
        py.push_back(b);
        sx += a;
        sy += b;
    }
    const std::size_t k = px.size();
    // Any dropped row gives NaN unless drop_na is set, and fewer than two complete pairs always
    // give NaN.
    if ((k < rows && !drop_na) || k < 2) return kNaN;
    const double mx = sx / static_cast<double>(k), my = sy / static_cast<double>(k);

    // Deviation sums in blocks of 32 pairs: each block's partial sums start at zero and join
    // the totals when the block ends.
    constexpr std::size_t kSumBlock = 32;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t b = 0; b < k; b += kSumBlock) {
        const std::size_t e = std::min(k, b + kSumBlock);
        double bxx = 0.0, byy = 0.0, bxy = 0.0;
        for (std::size_t t = b; t < e; ++t) {
            const double dx = px[t] - mx, dy = py[t] - my;
            bxx += dx * dx;
            byy += dy * dy;
            bxy += dx * dy;
        }
        sxx += bxx;
        syy += byy;
        sxy += bxy;
    }
    // A column that is flat after centring has no defined correlation.
    if (std::fabs(sxx) < kEpsilon || std::fabs(syy) < kEpsilon) return kNaN;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Counts the CPUs in this thread's affinity mask, falls back to hardware_concurrency, and returns
// 1 if both report nothing.
std::size_t available_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int c = CPU_COUNT(&set);
        if (c > 0) return static_cast<std::size_t>(c);
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

qv::Result<std::vector<double>> dataframe_corrwith(qv::View2<double> df1, qv::View2<double> df2,
                                                   std::int32_t axis, bool drop_na)
{
    if (auto st = check_corrwith(df1, df2, axis); !st) return st.error();
    // A pool private to this call, with at most ten threads.
    auto arena = qv::pool::private_arena(std::min<std::size_t>(available_cpus(), 10));
    if (!arena) {
        // The pool builder words its own prefix; this family reports the cause under its own.
        std::string cause = arena.error().message;
        const std::string theirs = "创建线程池失败: ";
        if (cause.rfind(theirs, 0) == 0) cause.erase(0, theirs.size());
        return qv::runtime_error(kMsgPoolPrefix + cause);
    }
    // Only as many columns as the narrower frame has are compared, and the output has that length.
    const std::size_t c = std::min(df1.cols, df2.cols);
    std::vector<double> out(c, kNaN);
    double* dst = out.data();
    // Each task writes only its own slot dst[j], so no two tasks write the same element.
    arena->parallel_for(0, c, [&](std::size_t j) {
        dst[j] = calculate_correlation_optimized(column(df1, j), column(df2, j), drop_na);
    });
    return out;
}

// Gives the same per-column results as dataframe_corrwith, computed one column at a time on the
// calling thread.
qv::Result<std::vector<double>> dataframe_corrwith_single_thread(qv::View2<double> df1,
                                                                 qv::View2<double> df2,
                                                                 std::int32_t axis, bool drop_na)
{
    if (auto st = check_corrwith(df1, df2, axis); !st) return st.error();
    const std::size_t c = std::min(df1.cols, df2.cols);
    std::vector<double> out(c, kNaN);
    for (std::size_t j = 0; j < c; ++j)
        out[j] = calculate_correlation_optimized(column(df1, j), column(df2, j), drop_na);
    return out;
}

}  // namespace qv::statistics
