// Cross-sectional factor grouping and rank correlation by date over long-form panel data (one entry per
// stock and date).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::grouping {

// Group number 1..groups_num of every observation within its date (lowest factors in group 1); 0 for a
// NaN factor or groups_num 0. Date groups run on the shared pool.
Result<std::vector<int32_t>> factor_grouping(std::span<const int64_t> dates, std::span<const double> factors,
                                             uint64_t groups_num);

struct DateCorrelations {
    std::vector<int64_t> dates;  // ascending
    std::vector<double> full, low, high;
};

// Spearman correlation of returns and factors per date, over all observations and over those strictly
// below and above the date's factor median.
Result<DateCorrelations> factor_correlation_by_date(std::span<const int64_t> dates, std::span<const double> ret,
                                                    std::span<const double> fac);

// Average ranks (from 1, ties share the mean of their positions), in input order. Values must not be NaN.
std::vector<double> get_ranks(std::span<const double> values);

// Pearson correlation of the average ranks; NaN for fewer than 2 pairs or a constant side.
double calculate_rank_correlation(std::span<const double> x, std::span<const double> y);

}  // namespace qv::grouping
