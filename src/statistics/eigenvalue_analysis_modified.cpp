/*
 * Computes, per column of an m x n matrix, the eigenvalues of its modified difference matrix into
 * a row-major m x n result, each column written by exactly one pool task. The exact entry returns
 * NaN for non-finite columns, zeros for flat ones, and otherwise decomposes the full matrix. The
 * _ultra entry routes each column through compute_modified_eigenvalues_with_stats, which picks a
 * path by row count (timed Schur iteration up to 100, closed-form approximation up to 200, 45-row
 * sample up to 250, skip beyond). It bumps one counter of a shared mutex-guarded FilterStats per
 * column and turns failures into NaN columns.
 */
#include "statistics/eigenvalue_analysis_modified.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "statistics/eigen_support.hpp"
#include "statistics/sizes.hpp"

namespace qv::statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFlat = 1e-15;       // a column whose range is below this is flat
constexpr double kImagZero = 1e-10;   // |im| below this: a real eigenvalue
constexpr double kBound = 1e15;       // reported values and iterates beyond this are unusable
constexpr double kBlock = 1e-12;      // sub-diagonal entries at or above this open a 2 x 2 block
// Step limit passed to real_schur_form, which only the timed path uses.
constexpr int kMaxSteps = 500;

// For c = {1, 3} this gives rows {0, -2} and {2, 0}; the matrix is not symmetric, so its
// eigenvalues need not be real.
std::vector<double> modified_matrix(const double* c, size_t m) {
    std::vector<double> d(m * m);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) d[i * m + j] = i < j ? c[i] - c[j] : i == j ? 0.0 : std::fabs(c[i] - c[j]);
    return d;
}

// Strict greater-than on absolute values, so sorting with it puts the largest magnitude first and
// treats 2 and -2 as equal.
bool by_magnitude(double a, double b) { return std::fabs(a) > std::fabs(b); }

// The _ultra order: a stable insertion sort for a few values, an unstable sort beyond 20.
void sort_by_magnitude_ultra(std::vector<double>& v) {
    if (v.size() <= 20) {
        for (size_t i = 1; i < v.size(); ++i) {
            double x = v[i];
            size_t j = i;
            // The strict comparison stops at an equal magnitude, so values of equal size keep
            // their input order.
            while (j > 0 && by_magnitude(x, v[j - 1])) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = x;
        }
    } else {
        // Above 20 values std::sort fixes no order among equal magnitudes, so 2 and -2 may come
        // out either way.
        std::sort(v.begin(), v.end(), by_magnitude);
    }
}

// Maps every eigenvalue through reported_value, keeping the input order.
std::vector<double> reported_values(const std::vector<std::complex<double>>& ev) {
    std::vector<double> out(ev.size());
    for (size_t i = 0; i < ev.size(); ++i) out[i] = reported_value(ev[i]);
    return out;
}

// Written as !(x <= kBound) so a NaN element also fails, since every comparison with NaN is false.
bool within_bound(const double* a, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!(std::fabs(a[i]) <= kBound)) return false;
    return true;
}

// Row-major transposed modified matrix, as the iteration takes it.
std::vector<double> modified_matrix_transposed(const double* c, size_t m) {
    std::vector<double> t(m * m);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) t[i * m + j] = i < j ? std::fabs(c[i] - c[j]) : i == j ? 0.0 : c[j] - c[i];
    return t;
}

// Joins the referenced thread when the scope ends, on any return or exception, since destroying a
// joinable std::thread calls std::terminate.
struct JoinOnExit {
    std::thread& t;
    ~JoinOnExit() {
        if (t.joinable()) t.join();
    }
};

// Returns m values computed from the column's range and population standard deviation without any
// decomposition: the first is sqrt(sigma) * range, and k = 1..m-1 fall into three bands by
// position, with t falling from 1 - 1/(m-1) to 0 at k = m - 1. Used only for 101 to 200 rows, so m
// - 1 and the quarter and half bounds are nonzero.
std::vector<double> approximation(const double* c, size_t m) {
    double sum = 0.0, lo = c[0], hi = c[0];
    for (size_t i = 0; i < m; ++i) {
        sum += c[i];
        lo = std::min(lo, c[i]);
        hi = std::max(hi, c[i]);
    }
    const double md = static_cast<double>(m);
    double mean = sum / md, ss = 0.0;
    for (size_t i = 0; i < m; ++i) ss += (c[i] - mean) * (c[i] - mean);
    const double sigma = std::sqrt(ss / md), range = hi - lo, q = std::sqrt(sigma);
    std::vector<double> out(m);
    out[0] = q * range;
    for (size_t k = 1; k < m; ++k) {
        double t = 1.0 - static_cast<double>(k) / static_cast<double>(m - 1);
        double v;
        // Example m = 120: k = 1..29 take 0.5 q range t^1.5, k = 30..59 take 0.3 sigma t, k =
        // 60..119 take 0.1 sigma t^2.
        if (k < m / 4) v = 0.5 * q * range * std::pow(t, 1.5);
        else if (k < m / 2) v = 0.3 * sigma * t;
        else v = 0.1 * sigma * (t * t);
        // Odd positions in the first half are negated, so for m = 120 the values at k = 1, 3, ...,
        // 59 are negative.
        if (k < m / 2 && k % 2 == 1) v = -v;
        out[k] = v;
    }
    return out;
}

// Reduces a column of 201 to 250 rows to 45 rows (the first 15, 15 from the middle, the last 15),
// decomposes their 45 x 45 transposed modified matrix, and stretches the 45 sorted values over m
// positions.
Result<std::vector<double>> sample_path(const double* c, size_t m) {
    constexpr size_t kSamples = 45;
    double s[kSamples];
    // For m = 225, mid = 105, so the middle window is rows 105 to 119; with m at least 201 the
    // three windows never overlap.
    const size_t mid = (m - 15) / 2;
    for (size_t i = 0; i < 15; ++i) {
        s[i] = c[i];
        s[15 + i] = c[mid + i];
        s[30 + i] = c[m - 15 + i];
    }
    const std::vector<double> rowmajor = modified_matrix_transposed(s, kSamples);
    std::vector<std::complex<double>> ev;
    if (!eigen::real_schur_eigenvalues(rowmajor.data(), kSamples, ev)) return runtime_error(kNotConverged);
    std::vector<double> e = reported_values(ev);
    sort_by_magnitude_ultra(e);
    std::vector<double> out(m);
    // Position k takes sample value floor(45 k / m), capped at 44; for m = 225, k = 0..4 map to 0,
    // k = 5 to 1 and k = 224 to 44, so each value repeats about m / 45 times.
    for (size_t k = 0; k < m; ++k) out[k] = e[std::min(kSamples * k / m, kSamples - 1)];
    return out;
}

// Increments the chosen counter through a pointer to member while holding the stats mutex, since
// pool tasks of different columns share one FilterStats.
void count(FilterStats& stats, uint64_t FilterStats::*counter) {
    std::lock_guard<std::mutex> lock(stats.mutex);
    ++(stats.*counter);
}

Error empty_matrix(const View2<double>& m) {
    return value_error("输入矩阵不能为空，得到形状(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")");
}

// Column-major owned copy: each worker reads one contiguous column.
std::vector<double> column_major(const View2<double>& m) {
    std::vector<double> cols(m.rows * m.cols);
    for (size_t j = 0; j < m.cols; ++j)
        for (size_t i = 0; i < m.rows; ++i) cols[j * m.rows + i] = m(i, j);
    return cols;
}

}  // namespace

// Real eigenvalues keep their sign and complex ones report a nonnegative modulus: 3 + 1e-11i gives
// 3.0, -3 + 4i gives 5.0, and an infinite real part gives 0.0.
double reported_value(std::complex<double> ev) {
    double re = ev.real(), im = ev.imag();
    if (std::fabs(im) < kImagZero) return std::isfinite(re) && std::fabs(re) < kBound ? re : 0.0;
    double mod = std::hypot(re, im);
    return std::isfinite(mod) && mod < kBound ? mod : 0.0;
}

// Walks the diagonal, taking a 1 x 1 block where the entry below the diagonal is small and
// otherwise solving the 2 x 2 block's characteristic polynomial from its trace s and determinant;
// an empty matrix gives an empty result.
std::vector<std::complex<double>> extract_eigenvalues_from_quasi_triangular(const double* a, size_t m) {
    std::vector<std::complex<double>> out;
    out.reserve(m);
    size_t i = 0;
    while (i < m) {
        // The last row has no entry below it, so it is always a 1 x 1 block and row i + 1 is never
        // read past the end.
        if (i == m - 1) {
            out.emplace_back(a[i * m + i], 0.0);
            break;
        }
        if (std::fabs(a[(i + 1) * m + i]) < kBlock) {
            out.emplace_back(a[i * m + i], 0.0);
            i += 1;
            continue;
        }
        double p = a[i * m + i], q = a[i * m + i + 1], r = a[(i + 1) * m + i], d = a[(i + 1) * m + i + 1];
        double s = p + d;
        double det = p * d - r * q;
        // Example block rows {1, 2} and {3, 4}: s = 5, det = -2, disc = 33, giving (5 ± sqrt 33) /
        // 2; rows {0, -1} and {1, 0} give disc = -4 and the pair ±i.
        double disc = s * s - 4.0 * det;
        if (disc >= 0.0) {
            out.emplace_back((s + std::sqrt(disc)) / 2.0, 0.0);
            out.emplace_back((s - std::sqrt(disc)) / 2.0, 0.0);
        } else {
            out.emplace_back(s / 2.0, std::sqrt(-disc) / 2.0);
            out.emplace_back(s / 2.0, -std::sqrt(-disc) / 2.0);
        }
        i += 2;
    }
    return out;
}

// Returns the m eigenvalues of the transposed modified matrix, or a failure named kUnstable,
// kTimedOut or kNotConverged that the caller maps to a counter.
Result<std::vector<std::complex<double>>> compute_eigenvalues_with_timeout(const double* c, size_t m,
                                                                         std::chrono::milliseconds budget) {
    std::vector<double> t = modified_matrix_transposed(c, m);
    // The flag lives in a shared_ptr so the timer thread holds its own reference to it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The clock decides once the budget is spent, so an elapsed budget never depends on when the
    // timer thread gets scheduled.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto timed_out = [&] { return flag->load() || std::chrono::steady_clock::now() >= deadline; };
    // The timer always sleeps its whole budget; a thread that cannot start throws (an internal fault).
    std::thread timer([flag, budget] {
        std::this_thread::sleep_for(budget);
        flag->store(true);
    });
    // Because this guard waits for the timer on every return, a call returns only after its full
    // budget has passed.
    JoinOnExit join{timer};

    // Francis double-shift steps on the Hessenberg form converge for every matrix of this kind well
    // within the step budget; the single-shift steps on the full matrix that the budget was first set
    // for do not (complex pairs need a complex shift), so a plain QR loop left most random-walk columns
    // of 100 rows unconverged. A column is reported only from a converged quasi-triangular form.
    if (!within_bound(t.data(), m * m)) return runtime_error(kUnstable);
    // The deadline is checked only before and after the decomposition, not during it, so a slow
    // decomposition still runs to its end and is then reported as timed out.
    if (timed_out()) return runtime_error(kTimedOut);
    std::vector<double> a;
    const bool converged = eigen::real_schur_form(t.data(), m, kMaxSteps, a);
    if (timed_out()) return runtime_error(kTimedOut);
    // Checking the deadline first means a late, unconverged run reports kTimedOut; the caller
    // counts both under the same counter.
    if (!converged) return runtime_error(kNotConverged);
    // The converged form is bounds-checked too, so NaN or huge entries become kUnstable.
    if (!within_bound(a.data(), m * m)) return runtime_error(kUnstable);
    return extract_eigenvalues_from_quasi_triangular(a.data(), m);
}

Result<std::vector<double>> compute_modified_eigenvalues_with_stats(const double* c, size_t m,
                                                                     const std::shared_ptr<FilterStats>& stats) {
    // The size cut comes before any scan, so a column of 251 or more rows counts as skipped even
    // when it holds NaN.
    if (m >= 251) {
        count(*stats, &FilterStats::timeout_or_skip_count);
        return runtime_error(kTooLarge);
    }
    // One pass checks finiteness, tracks the range and counts runs: a new run starts whenever a
    // value moves more than kFlat from the value that began the current run.
    double lo = 0.0, hi = 0.0, ref = 0.0;
    size_t runs = 0;
    for (size_t i = 0; i < m; ++i) {
        double v = c[i];
        if (!std::isfinite(v)) {
            count(*stats, &FilterStats::nan_inf_count);
            return runtime_error(kNanInf);
        }
        if (i == 0) {
            lo = hi = ref = v;
            runs = 1;
            continue;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (std::fabs(v - ref) > kFlat) {
            ++runs;
            ref = v;
        }
    }
    // Flat columns and columns with fewer than three runs get zeros and count as successes; c =
    // {1, 2, 2, 2} has 2 runs, while {1, 1, 2, 2, 1} reaches 3 and is decomposed. The exact entry
    // zeros only flat columns.
    if (hi - lo < kFlat || runs < 3) {
        count(*stats, &FilterStats::success_count);
        return std::vector<double>(m, 0.0);
    }
    if (m <= 100) {
        auto ev = compute_eigenvalues_with_timeout(c, m);
        if (!ev.ok()) {
            const std::string& msg = ev.error().message;
            // Only the element bound is an "other error"; a column the iteration could not finish
            // within its budget of time or steps counts as interrupted.
            count(*stats, msg == kUnstable ? &FilterStats::other_error_count : &FilterStats::timeout_or_skip_count);
            return std::move(ev).error();
        }
        std::vector<double> out = reported_values(*ev);
        sort_by_magnitude_ultra(out);
        count(*stats, &FilterStats::success_count);
        return out;
    }
    // 101 to 200 rows: approximation needs no iteration and always counts as a success.
    if (m <= 200) {
        count(*stats, &FilterStats::success_count);
        return approximation(c, m);
    }
    // 201 to 250 rows: only a non-converging sample decomposition counts as skipped.
    auto out = sample_path(c, m);
    count(*stats, out.ok() ? &FilterStats::success_count : &FilterStats::timeout_or_skip_count);
    return out;
}

// Percentages divide by columns, which the _ultra entry passes as n and which is never zero there;
// since each column lands in one counter, successes plus the filtered total equal columns.
std::string filter_stats_report(const FilterStats& s, size_t columns) {
    const double total = static_cast<double>(columns);
    const auto pct = [&](uint64_t k) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(k) / total * 100.0);
        return std::string(buf);
    };
    std::string out = "\n=== 矩阵特征值计算统计 ===\n";
    out += "总列数: " + std::to_string(columns) + "\n";
    out += "成功计算: " + std::to_string(s.success_count) + " (" + pct(s.success_count) + "%)\n";
    out += "过滤原因统计:\n";
    if (s.nan_inf_count > 0)
        out += "  - 包含NaN/Inf值: " + std::to_string(s.nan_inf_count) + " (" + pct(s.nan_inf_count) + "%)\n";
    if (s.timeout_or_skip_count > 0)
        out += "  - 计算超时或跳过: " + std::to_string(s.timeout_or_skip_count) + " (" +
               pct(s.timeout_or_skip_count) + "%)\n";
    if (s.other_error_count > 0)
        out += "  - 其他错误: " + std::to_string(s.other_error_count) + " (" + pct(s.other_error_count) + "%)\n";
    // The filtered total sums only the three failure counters.
    uint64_t filtered = s.nan_inf_count + s.timeout_or_skip_count + s.other_error_count;
    out += "总过滤列数: " + std::to_string(filtered) + " (" + pct(filtered) + "%)\n";
    out += "========================\n\n";
    return out;
}

// The exact entry: no row-count limit, no timer and no counters.
Result<std::vector<double>> matrix_eigenvalue_analysis_modified(const View2<double>& matrix) {
    const size_t m = matrix.rows, n = matrix.cols;
    if (m == 0 || n == 0) return empty_matrix(matrix);
    QV_TRY_STATUS(check_doubles({m, n}));
    std::vector<double> out(m * n, 0.0);
    QV_ASSIGN_OR_RETURN(auto arena, eigen::fixed_private_pool());
    const std::vector<double> cols = column_major(matrix);
    // Each task reads its own contiguous column of cols and writes only column j of out, so tasks
    // need no locking.
    arena.parallel_for(0, n, [&](size_t j) {
        const double* c = cols.data() + j * m;
        bool finite = true;
        double lo = c[0], hi = c[0];
        for (size_t i = 0; i < m; ++i) {
            finite = finite && std::isfinite(c[i]);
            lo = std::min(lo, c[i]);
            hi = std::max(hi, c[i]);
        }
        std::vector<double> v;
        if (!finite) {
            v.assign(m, kNaN);
        } else if (hi - lo < kFlat) {
            v.assign(m, 0.0);
        } else if (!check_doubles({m, m}).ok()) {
            throw std::bad_alloc();  // an m x m matrix that cannot be addressed
        } else {
            std::vector<double> d = modified_matrix(c, m);
            std::vector<std::complex<double>> ev;
            if (eigen::real_schur_eigenvalues(d.data(), m, ev)) {
                v = reported_values(ev);
                // stable_sort keeps equal magnitudes, such as 2 and -2, in the order the
                // decomposition produced them.
                std::stable_sort(v.begin(), v.end(), by_magnitude);
            } else {
                v.assign(m, kNaN);  // the iteration did not converge: no values to report
            }
        }
        // Scatters the column into the row-major result with stride n.
        for (size_t i = 0; i < m; ++i) out[i * n + j] = v[i];
    });
    return out;
}

Result<std::vector<double>> matrix_eigenvalue_analysis_modified_ultra(const View2<double>& matrix, bool print_stats) {
    const size_t m = matrix.rows, n = matrix.cols;
    if (m == 0 || n == 0) return empty_matrix(matrix);
    QV_TRY_STATUS(check_doubles({m, n}));
    std::vector<double> out(m * n, 0.0);
    QV_ASSIGN_OR_RETURN(auto arena, eigen::fixed_private_pool());
    auto stats = std::make_shared<FilterStats>();
    const std::vector<double> cols = column_major(matrix);
    // Aims at about four chunks per worker: n = 1000 on 8 workers gives chunk = 31 and chunks =
    // 33, the last holding columns 992 to 999; with fewer than 4 columns per worker chunk is 1.
    const size_t chunk = std::max<size_t>(n / (4 * arena.size()), 1);
    const size_t chunks = (n + chunk - 1) / chunk;
    arena.parallel_for(0, chunks, [&](size_t ch) {
        for (size_t j = ch * chunk; j < std::min(n, (ch + 1) * chunk); ++j) {
            auto v = compute_modified_eigenvalues_with_stats(cols.data() + j * m, m, stats);
            // A failed column is written as m NaN values whatever the reason.
            for (size_t i = 0; i < m; ++i) out[i * n + j] = v.ok() ? (*v)[i] : kNaN;
        }
    });
    if (print_stats) {
        // The report is built under the stats mutex and written to the C stdout stream, flushed at
        // once.
        std::lock_guard<std::mutex> lock(stats->mutex);
        std::string report = filter_stats_report(*stats, n);
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
    }
    return out;
}

}  // namespace qv::statistics
