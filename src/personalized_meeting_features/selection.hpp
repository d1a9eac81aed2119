// Peer selection: the stocks with both files for the day, on the anchor's board, as a window of
// neighbouring codes or ranked against the anchor by one of ten data-driven scores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "personalized_meeting_features/csv_loading.hpp"

namespace qv::meeting {

// Ascending byte order, the anchor included; at most universe_size codes.
Result<std::vector<std::string>> select_symbols(int32_t date, std::string_view anchor, uint64_t universe_size,
                                                std::string_view selection_method);

std::string symbol_bucket(std::string_view code);
Result<std::vector<std::string>> select_code_neighbors(const std::vector<std::string>& codes,
                                                       std::string_view anchor, uint64_t k);

// Correlation of the pairs where both values are finite; 0 when undefined.
double correlation(std::span<const double> a, std::span<const double> b);
double mean_finite(std::span<const double> x);
double std_finite(std::span<const double> x);

// A code that could leave the data root (a path separator or "..").
bool code_is_safe(std::string_view code);

}  // namespace qv::meeting
