// Norm products and cosine similarities of n three-dimensional vectors given by their coordinates.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::vector_similarity {

// "输入数组长度不相等: arr1=.., arr2=.., arr3=.." unless the three lengths agree.
Status check_lengths(const View1<double>& a1, const View1<double>& a2, const View1<double>& a3);

// Fills the n x n row-major outputs (either may be null); both symmetric, computed on the upper triangle.
void similarity_matrices(const View1<double>& a1, const View1<double>& a2, const View1<double>& a3,
                         double* norm_products, double* cosines);

}  // namespace qv::vector_similarity
