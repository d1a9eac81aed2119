// LZ76 complexity with statistics of the phrase lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::lz {

struct LZDetailedStats {
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> starts;
};

LZDetailedStats detailed_parse(std::span<const uint8_t> s);

// Keys in output order; an empty series gives an empty list.
using DetailedValues = std::vector<std::pair<const char*, double>>;
Result<DetailedValues> lz_complexity_detailed(View1<double> seq, const std::optional<std::vector<double>>& quantiles,
                                              bool normalize);

}  // namespace qv::lz
