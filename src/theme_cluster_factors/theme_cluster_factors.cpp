/*
 * Validates the shapes of the daily matrices, clusters each day's rows into k themes and builds
 * the FactorInputs from which theme_factor_block computes the last day's per-stock factors.
 * check_day_inputs is shared with the batch functions; here it runs with the LastTwoDays rule.
 */
#include "theme_cluster_factors/theme_cluster_factors.hpp"

#include "theme_cluster_factors/factor_formulas.hpp"

namespace qv::theme {

namespace {

std::string shape(const Matrix& m) { return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")"; }

}  // namespace

// The checks run in order and return the first failure: a non-empty list, at least
// kMinFeatureColumns on day 0, every day shaped like day 0, then the micro list.
Status check_day_inputs(const std::vector<Matrix>& features, const std::vector<Matrix>& micro, MicroCheck rule) {
    if (features.empty()) return value_error(kMsgEmptyFeatures);
    const Matrix& first = features[0];
    if (first.cols < kMinFeatureColumns)
        return value_error("特征矩阵至少需要4列, 实际为" + std::to_string(first.cols) + "列");
    for (size_t t = 1; t < features.size(); ++t)
        if (features[t].rows != first.rows || features[t].cols != first.cols)
            return value_error("第" + std::to_string(t) + "天的特征矩阵形状" + shape(features[t]) + "与第0天" +
                               shape(first) + "不一致");
    // An empty micro list is valid and gives m = 0.
    if (micro.empty()) return ok();
    const size_t n_days = features.size(), m = micro[0].cols;
    if (micro.size() < n_days)
        return value_error("micro_metrics_list长度(" + std::to_string(micro.size()) + ")少于features_list长度(" +
                           std::to_string(n_days) + ")");
    // With 5 days, LastTwoDays checks days 3 and 4 for at least m columns, while Every checks all
    // days for exactly m; with one day, both start at day 0.
    const size_t from = rule == MicroCheck::Every ? 0 : (n_days >= 2 ? n_days - 2 : 0);
    for (size_t t = from; t < n_days; ++t) {
        const bool bad = rule == MicroCheck::Every ? micro[t].cols != m : micro[t].cols < m;
        if (bad)
            return value_error("第" + std::to_string(t) + "天的微观指标矩阵列数(" + std::to_string(micro[t].cols) +
                               ")与第一个矩阵的列数(" + std::to_string(m) + ")不一致");
    }
    if (micro[n_days - 1].rows != first.rows)
        return value_error("最后一天的微观指标矩阵行数(" + std::to_string(micro[n_days - 1].rows) + ")与股票数(" +
                           std::to_string(first.rows) + ")不一致");
    return ok();
}

Result<FactorMatrix> theme_cluster_factors(const std::vector<Matrix>& features, const std::vector<Matrix>& micro,
                                           uint64_t k, std::string_view align_method,
                                           std::string_view distance_metric, double distance_threshold,
                                           uint64_t lookback) {
    QV_TRY_STATUS(check_day_inputs(features, micro, MicroCheck::LastTwoDays));
    // k is checked after the shapes, so shape errors are reported first.
    if (k == 0) return value_error("k必须大于0");
    std::vector<DayClustering> days;
    days.reserve(features.size());
    for (size_t t = 0; t < features.size(); ++t) {
        days.push_back(cluster_rows(features[t], k));
        // A day whose clustering reports k 0 aborts the call, since it has no stock with
        // all-finite features.
        if (days.back().k == 0)
            return value_error("第" + std::to_string(t) + "天没有特征全部有限的股票, 无法聚类");
    }
    const size_t n_days = features.size(), n = features[0].rows;
    FactorInputs in;
    // in.days and the matrix pointers refer to days and the arguments, which stay alive through
    // the theme_factor_block call below.
    in.days = days;
    in.n_stocks = n;
    in.features_last = &features[n_days - 1];
    // m comes from day 0's micro matrix; the LastTwoDays check guarantees only that the two
    // matrices read here have at least m columns.
    in.m = micro.empty() ? 0 : micro[0].cols;
    if (in.m > 0) {
        in.micro_last = &micro[n_days - 1];
        if (n_days >= 2) in.micro_prev = &micro[n_days - 2];
    }
    in.lookback = lookback;
    const auto p = align_params(align_method, distance_metric, distance_threshold, CosineRule::ZeroBelowFloor);
    // The width is 16 + 2m, so m = 8 gives 32 columns.
    return FactorMatrix{n, block_width(in.m), theme_factor_block(in, p)};
}

}  // namespace qv::theme
