/*
 * Residualises each date's factor cross-section against style exposures using the style data's
 * precomputed per-date regression operator. Block columns are matched once to the sorted style
 * universe by lookup code. For each date they are mapped to rows of that date's style matrix. For
 * each factor, the finite values form y, which is optionally ranked. Each coefficient is the sum
 * of y times the operator's column, and the residual y minus the style fit goes into a (T, N, F)
 * array.
 */
#include "tail_v4_pipeline/legacy_neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tail_v2_block_neutralizer.hpp"

namespace qv::tail_v4 {

namespace fn = qv::factor_neutralization;

std::string lookup_code(const std::string& stock)
{
    // A seventh byte of the form 10xxxxxx continues a UTF-8 character, so cutting there would
    // split it. For example, "600000.SH" becomes "600000".
    if (stock.size() > 6 && (static_cast<unsigned char>(stock[6]) & 0xC0) != 0x80) return stock.substr(0, 6);
    return stock;
}

Result<std::vector<float>> neutralize_block_legacy_exact(const fn::IOOptimizedStyleData& style, View3<float> block,
                                                         const std::vector<int32_t>& dates,
                                                         const std::vector<std::string>& stocks, bool rank_before,
                                                         uint64_t min_valid)
{
    const size_t T = block.d0, N = block.d1, F = block.d2, K = fn::kStyleCount;
    if (T != dates.size() || N != stocks.size()) return runtime_error(kLegacyNeutralizeShape);
    // Selected stocks in code order (stable, so equal codes keep their column order).
    std::vector<std::pair<std::string, size_t>> selected;
    for (size_t n = 0; n < N; ++n) {
        std::string code = lookup_code(stocks[n]);
        // binary_search requires style.universe to be sorted in std::string order.
        if (std::binary_search(style.universe.begin(), style.universe.end(), code)) selected.emplace_back(code, n);
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Cells stay NaN for dates absent from the style data, for stocks absent on that date, for
    // non-finite inputs, and for cross-sections with fewer than min_valid values.
    std::vector<float> out(T * N * F, std::numeric_limits<float>::quiet_NaN());
    constexpr size_t kNoRow = std::numeric_limits<size_t>::max();
    std::vector<size_t> row_of(selected.size());
    std::vector<double> y;
    std::vector<size_t> cols, rows;
    for (size_t t = 0; t < T; ++t) {
        auto it = style.date_data.find(static_cast<int64_t>(dates[t]));
        if (it == style.date_data.end()) continue;
        const auto& day = it->second;
        const size_t nd = day.stock_codes.size();
        for (size_t i = 0; i < selected.size(); ++i) {
            auto r = day.stock_index.find(selected[i].first);
            // kNoRow marks a selected stock missing from this date's style rows.
            row_of[i] = r == day.stock_index.end() ? kNoRow : r->second;
        }
        const auto& op = *day.regression_operator;
        for (size_t f = 0; f < F; ++f) {
            y.clear(), cols.clear(), rows.clear();
            for (size_t i = 0; i < selected.size(); ++i) {
                if (row_of[i] == kNoRow) continue;
                const float v = block(t, selected[i].second, f);
                if (!std::isfinite(v)) continue;
                y.push_back(static_cast<double>(v));
                cols.push_back(selected[i].second);
                rows.push_back(row_of[i]);
            }
            const size_t m = y.size();
            // With min_valid 0, an empty cross-section passes and simply writes nothing.
            if (m < min_valid) continue;
            if (rank_before) y = tail_v2::rank_valid_values(y);
            double beta[fn::kStyleCount] = {};
            for (size_t i = 0; i < m; ++i)
                for (size_t k = 0; k < K; ++k) beta[k] += y[i] * op[rows[i] * K + k];
            for (size_t i = 0; i < m; ++i) {
                double fit = 0;
                // The style matrix is read as K blocks of nd entries, so exposure k of row r sits
                // at k * nd + r.
                for (size_t k = 0; k < K; ++k) fit += day.style_matrix[k * nd + rows[i]] * beta[k];
                out[(t * N + cols[i]) * F + f] = static_cast<float>(y[i] - fit);
            }
        }
    }
    return out;
}

}  // namespace qv::tail_v4
