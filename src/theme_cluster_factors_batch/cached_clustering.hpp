// The batch functions' day clustering: each day once per k, warm-started from the previous day's
// centres of the same k, and the process-wide cluster cache the module owns.
#pragma once

#include <cstdint>
#include <vector>

#include "theme_cluster_factors/day_clustering.hpp"
#include "theme_cluster_factors/matrix.hpp"

namespace qv::theme {

using CachedDayResult = DayClustering;

// One day: a day without usable rows gives an empty result (k = 0); k = 0 forms one cluster. `warm`
// is tried first when it holds exactly k_eff x d values. The day needs at least 4 columns.
CachedDayResult cluster_single_day_cached_warmstart(const Matrix& day, uint64_t k, const std::vector<double>* warm);

// Every day of one k in order, day t warm-started from day t - 1's centres when that day formed k clusters.
std::vector<CachedDayResult> cluster_days_chained(const std::vector<Matrix>& days, uint64_t k);

// Empties the process-wide cluster cache (which no computation fills).
void clear_cluster_cache();
// Entries held by the process-wide cluster cache.
size_t cluster_cache_size();

}  // namespace qv::theme
