// Named per-column summary features and pair correlations of a float32 matrix.
//
// Pure and re-entrant: callable from many threads at once without the interpreter lock (the factor
// pipeline calls it once per task). Every value is computed in 32-bit float arithmetic.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/views.hpp"

namespace qv::features {

struct FeatureSet {
    std::vector<float> values;
    std::vector<std::string> names;
};

// data: n rows (observations) by m columns (series), any strides, negative ones included.
// Result length: 19*m + m*(m-1)/2, plus 2*m with include_tail_means; both lists empty when n or m is 0.
// Column c's names begin with col_names[c] ("" when col_names is shorter than m).
FeatureSet get_features_factors_varnel_full(View2<float> data, const std::vector<std::string>& col_names,
                                            bool include_tail_means);

// q-quantile (linear interpolation) of the non-NaN values of a column; NaN when none.
float col_quantile(std::span<const float> column, float q);

// Pearson correlation over the rows k < min(len a, len b) where both are non-NaN; NaN when fewer than 2
// such rows or either side has no spread.
float corr_pair(std::span<const float> a, std::span<const float> b);

// Appends one value per column with the names col_names[c] + "_" + suffix.
void push_group(FeatureSet& out, std::span<const float> group, const char* suffix,
                const std::vector<std::string>& col_names);

}  // namespace qv::features
