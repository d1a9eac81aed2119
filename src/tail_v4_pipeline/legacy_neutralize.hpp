// Exact legacy neutralisation of a factor block against loaded style data: stocks matched by
// their six-character code and taken in code order, each date's coefficients from its
// precomputed operator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "factor_neutralization_io_optimized.hpp"

namespace qv::tail_v4 {

inline constexpr const char* kLegacyNeutralizeShape = "legacy neutralize exact 输入形状不匹配";

// The code a block stock is matched by: its first six bytes when it is longer and the seventh
// byte starts a character, else the whole string.
std::string lookup_code(const std::string& stock);

// Residuals (T, N, F) row-major, NaN where none is written.
Result<std::vector<float>> neutralize_block_legacy_exact(const factor_neutralization::IOOptimizedStyleData& style,
                                                         View3<float> block, const std::vector<int32_t>& dates,
                                                         const std::vector<std::string>& stocks, bool rank_before,
                                                         uint64_t min_valid);

}  // namespace qv::tail_v4
