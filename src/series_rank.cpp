/*
 * Ranks a strided float64 series by passing it, with a fresh scratch buffer, to the same
 * rank_values routine that ranks one data-frame row. The ranks are written straight into the
 * result vector.
 */
#include "series_rank.hpp"

#include <limits>

#include "pandas_ext/rank_axis1.hpp"

namespace qv::series_rank {

// A series ranks exactly as one row of rank_axis1: one rule, one implementation.
qv::Result<std::vector<double>> pandas_series_rank(qv::View1<double> data, const std::string& method_text,
                                                   bool ascending, const std::string& na_text)
{
    const std::size_t m = data.size;
    if (m == 0) return std::vector<double>{};
    // The length must fit in 32 bits. A longer series fails here, before the method or na text is
    // looked at.
    if (m > std::numeric_limits<std::uint32_t>::max())
        return qv::value_error("序列过长: 最多支持 4294967295 个元素");
    std::vector<double> out(m);
    pandas_ext::RankScratch scratch;
    QV_TRY_STATUS(pandas_ext::rank_values(data.data, data.stride, m, method_text, ascending, na_text,
                                          out.data(), scratch));
    return out;
}

}  // namespace qv::series_rank
