// Abnormally large ask levels followed over snapshots as segments, and 24 (or 14 relative)
// features of each kept segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::abnormal_asks {

struct Features {
    std::vector<double> matrix;  // rows x cols, row-major
    size_t rows = 0, cols = 0;
    std::vector<std::string> names;
};

std::vector<std::string> get_feature_names();
std::vector<std::string> get_ratio_feature_names();

Result<Features> analyze_asks(View1<double> exchtime, View1<int32_t> number, View1<double> price,
                              View1<double> volume, uint64_t min_duration, bool ratio_mode, double volume_percentile);

}  // namespace qv::abnormal_asks
