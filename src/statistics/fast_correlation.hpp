// Pearson correlation matrix of the columns of a (samples x features) array with pairwise-complete
// observations, as pandas' DataFrame.corr(min_periods=...) defines it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "statistics/pairwise_pearson.hpp"

namespace qv::statistics {

inline constexpr const char* kOnlyPearson = "目前只支持'pearson'相关系数计算方法";
inline constexpr const char* kTooFewSamples = "样本数量少于最小需求";

// The work shared by both versions: checks, pool choice, per-column pass, pair pass, symmetric result
// with 1.0 on the diagonal. `rule` fixes how a version takes its means and cuts its sums.
Result<std::vector<double>> correlation_matrix(const View2<double>& data, std::string_view method,
                                               size_t min_periods, size_t max_workers, const pearson::Rule& rule);

// Plain means over the shared rows, deviation sums in blocks of 64 shared rows.
inline constexpr pearson::Rule kFastCorrelationRule{pearson::MeanSum::Plain, 64, 64};

// Row-major n_features x n_features matrix.
Result<std::vector<double>> fast_correlation_matrix(const View2<double>& data, std::string_view method,
                                                    size_t min_periods, size_t max_workers);

}  // namespace qv::statistics
