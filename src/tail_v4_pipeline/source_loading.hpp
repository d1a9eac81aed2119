// A source factor's wide Parquet file (a "date" column and one float column per stock) mapped
// onto the run's dates x stocks, float32, NaN where nothing is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::tail_v4 {

Result<std::vector<float>> load_source_factor(const std::string& path, const std::vector<int32_t>& dates,
                                              const std::vector<std::string>& stocks);

}  // namespace qv::tail_v4
