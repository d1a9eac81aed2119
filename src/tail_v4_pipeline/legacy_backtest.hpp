// The screening's legacy backtest: fixed deciles, a Spearman rank IC on ordinal ranks, blocks
// counted in usable dates and one long side for the whole sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::tail_v4 {

// 0-based positions after a stable sort: numbers ascending, NaN after every number.
std::vector<uint64_t> ordinal_ranks(const float* v, size_t n);

// The UTC date of a nanosecond timestamp as year * 10000 + month * 100 + day.
Result<int32_t> timestamp_ns_to_date_key(int64_t ns);

struct LegacyBacktestResult {
    std::vector<int32_t> dates;
    std::vector<float> values;
    double metrics[10];  // IC_mean, IR, annualized_return, sharpe_ratio, max_drawdown, date_size, ratio_mean,
                         // hedge_annualized_return, hedge_annualized_sharpe_ratio, hedge_max_drawdown
};

inline constexpr const char* kLegacyBacktestShape = "legacy backtest 输入形状不匹配";

Result<std::vector<LegacyBacktestResult>> legacy_backtest_block_f32(View3<float> block, View2<float> ret,
                                                                    View2<float> ret_sum, View2<float> restrict_,
                                                                    View1<float> index_ret,
                                                                    const std::vector<int32_t>& dates,
                                                                    int32_t backtest_start, uint64_t gap);

}  // namespace qv::tail_v4
