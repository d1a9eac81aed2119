// Trade-sequence pattern features: window-against-window comparisons of derived trade series
// (three versions), their measures and the extreme-position summary the three versions share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::microstructure {

enum class PatternMetric { wasserstein, js_divergence, ks_stat, edit_dist, dtw, jaccard, mean_diff, variance_ratio };

using Hist = std::vector<double>;

std::vector<double> calculate_price_change(View1<double> prices);
std::vector<Hist> calculate_histogram(const std::vector<double>& x, uint64_t W, uint64_t K);
std::vector<std::vector<int32_t>> calculate_rank_motif(const std::vector<double>& x, uint64_t W);
Hist pooled_histogram(const std::vector<Hist>& h, size_t a, size_t b);
double histogram_distance(const Hist& P, const Hist& Q, PatternMetric m);
double calculate_scalar_distance(const double* A, size_t na, const double* B, size_t nb, PatternMetric m);
double calculate_sequence_distance(const std::vector<int32_t>& A, const std::vector<int32_t>& B, PatternMetric m);

struct TradeArrays {
    View1<int64_t> times;
    View1<double> prices, volumes;
    View1<int32_t> flags;
    View1<int64_t> bid, ask;
};

// The four-part result: matrix (rows x cols), names, summary values and names.
struct PatternResult {
    std::vector<double> matrix;
    size_t rows = 0;
    std::vector<std::string> names;
    std::vector<double> summary;
    std::vector<std::string> summary_names;
};

// Checks shared by the three versions: one common length, contiguous arrays (TypeError "The given
// array is not contiguous"), and for the versions that rank or bin: K > 0, no NaN volume.
Status check_trade_arrays(const TradeArrays& in, bool needs_volumes_ordered);

// Adds the six extreme-position values of each column: times, volume shares and buy shares around
// the column's first minimum and first maximum.
void add_extreme_summary(PatternResult& r, const std::vector<std::vector<double>>& columns, const TradeArrays& in,
                         bool running_sums);
// Rows = number of trades; column c placed as far as both reach.
void assemble(PatternResult& r, const std::vector<std::vector<double>>& columns, size_t n_rows);

// The per-trade series the first version and its bounded-window sibling compare: |bid - ask| order-number gap,
// volume and 1 for a buy.
struct TradeSeries {
    std::vector<double> gap, vol, buy;
};
// Their shared checks (ordered volumes, then K > 0) and series.
Result<TradeSeries> checked_trade_series(const TradeArrays& in, uint64_t K);

// "<series>_<metric>_<mode>", the modes being moving_split, adjacent_roll and cumul_vs_marginal.
std::string pattern_column_name(const char* series, PatternMetric m, int mode);

// One column of a comparison mode: NaN before the first row the mode compares (W for the moving split, 2W for
// adjacent windows, M for cumulative against marginal), f(t) from there on.
template <class F>
std::vector<double> mode_column(int mode, size_t L, uint64_t W, uint64_t M, F&& f)
{
    std::vector<double> c(L, std::numeric_limits<double>::quiet_NaN());
    const uint64_t first = mode == 0 ? W : mode == 1 ? 2 * W : M;
    for (size_t t = static_cast<size_t>(std::min<uint64_t>(first, L)); t < L; ++t) c[t] = f(t);
    return c;
}

Result<PatternResult> features_v1(const TradeArrays& in, uint64_t W, uint64_t K, uint64_t M);
Result<PatternResult> features_optimized(const TradeArrays& in, uint64_t W, uint64_t K, uint64_t M);
Result<PatternResult> features_v2(const TradeArrays& in, uint64_t W, uint64_t M);

}  // namespace qv::microstructure
