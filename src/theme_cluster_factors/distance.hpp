// Distances between cluster centres of two days (Euclidean, cosine, Mahalanobis) and the rule that
// turns a distance threshold into new theme numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "theme_cluster_factors/matrix.hpp"

namespace qv::theme {

enum class Metric { Euclidean, Mahalanobis, Cosine };

// Exact lower-case "mahalanobis" and "cosine"; any other text is Euclidean.
Metric metric_from_name(std::string_view name);

// When a cosine entry falls back to 1: the single-set function takes 1 - dot / s unless s is below
// 1e-15 (a NaN s gives NaN); the batch functions take it only when s is above 1e-15.
enum class CosineRule { ZeroBelowFloor, OnlyAboveFloor };

// a x b Euclidean distances over the a.cols columns (b.cols >= a.cols).
Matrix cdist_euclidean(const Matrix& a, const Matrix& b);

// Rows are a's rows, columns b's rows; b needs at least a.cols columns.
Matrix distance_matrix(const Matrix& a, const Matrix& b, Metric metric, CosineRule rule);

// Gives a new theme number (after the largest in `mapping`) to every current cluster whose nearest
// previous centre lies farther than threshold x (summed per-column spread of the current centres) / d.
// mapping has one entry per current centre row.
void assign_new_themes(std::vector<uint64_t>& mapping, const Matrix& current, const Matrix& previous, Metric metric,
                       CosineRule rule, double threshold);

}  // namespace qv::theme
