/*
 * Computes one combination's factor block from day clusterings that already exist. It checks that
 * the clusterings, the last day's features and the last two days' micro metrics agree in size. It
 * then points FactorInputs at them and passes it, with the alignment parameters, to
 * theme_factor_block.
 */
#include "theme_cluster_factors_batch/factor_set.hpp"

#include "theme_cluster_factors/factor_formulas.hpp"

namespace qv::theme {

Result<std::vector<double>> compute_single_factor_set(std::span<const CachedDayResult> days,
                                                      const std::vector<Matrix>& features,
                                                      const std::vector<Matrix>& micro, size_t n_stocks,
                                                      double threshold, size_t n_days, std::string_view align_method,
                                                      std::string_view distance_metric, uint64_t lookback) {
    // The drivers check their inputs up front; these guards keep any other caller inside the buffers.
    if (n_days == 0 || days.size() < n_days || features.size() < n_days)
        return value_error("天数不足: 因子计算需要每天的聚类结果和特征矩阵");
    // Each of the first n_days clusterings must label exactly n_stocks rows. Later entries of days
    // are never read.
    for (size_t t = 0; t < n_days; ++t)
        if (days[t].labels.size() != n_stocks) return value_error("聚类结果的股票数与n_stocks不一致");
    const Matrix& f_last = features[n_days - 1];
    // The last day's features need at least n_stocks rows and at least kMinFeatureColumns columns,
    // and exactly as many columns as that day's cluster centres.
    if (f_last.rows < n_stocks || f_last.cols < kMinFeatureColumns || f_last.cols != days[n_days - 1].centers.cols)
        return value_error("最后一天的特征矩阵形状与聚类结果不一致");
    FactorInputs in;
    in.days = days.first(n_days);
    in.n_stocks = n_stocks;
    in.features_last = &f_last;
    // m is taken from the first micro matrix, even though only the last two days are read. Those
    // two must each have at least m columns.
    in.m = micro.empty() ? 0 : micro[0].cols;
    in.lookback = lookback;
    if (in.m > 0) {
        if (micro.size() < n_days) return value_error("micro_metrics_list长度少于天数");
        in.micro_last = &micro[n_days - 1];
        if (in.micro_last->cols < in.m || in.micro_last->rows != n_stocks)
            return value_error("最后一天的微观指标矩阵形状不一致");
        // With a single day there is no previous micro matrix, so micro_prev keeps the value
        // FactorInputs gives it by default.
        if (n_days >= 2) {
            in.micro_prev = &micro[n_days - 2];
            if (in.micro_prev->cols < in.m) return value_error("前一天的微观指标矩阵列数不足");
        }
    }
    // The batch path always uses CosineRule::OnlyAboveFloor, whatever the combination.
    const auto p = align_params(align_method, distance_metric, threshold, CosineRule::OnlyAboveFloor);
    return theme_factor_block(in, p);
}

}  // namespace qv::theme
