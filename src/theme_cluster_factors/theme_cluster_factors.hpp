// theme_cluster_factors: cluster every day's stocks, follow the themes across days and return the
// per-stock theme factors of the last day for one parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "theme_cluster_factors/matrix.hpp"

namespace qv::theme {

inline constexpr const char* kMsgEmptyFeatures = "features_list不能为空";

// How strictly the micro-metric matrices are checked: the single-set function reads only the last two
// days' matrices; the batch functions require every matrix to have the first one's column count.
enum class MicroCheck { LastTwoDays, Every };

// Shapes the factor computation relies on: every feature matrix n_stocks x d with d >= 4; a non-empty
// micro-metric list covering every day, with m columns where read and n_stocks rows on the last day.
Status check_day_inputs(const std::vector<Matrix>& features, const std::vector<Matrix>& micro, MicroCheck rule);

struct FactorMatrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<double> values;  // rows x cols
};

Result<FactorMatrix> theme_cluster_factors(const std::vector<Matrix>& features, const std::vector<Matrix>& micro,
                                           uint64_t k, std::string_view align_method,
                                           std::string_view distance_metric, double distance_threshold,
                                           uint64_t lookback);

}  // namespace qv::theme
