/*
 * Python wrappers for the per-date grouping functions. They take contiguous 1-D arrays, pass spans
 * to the native code, turn a failing Result (such as mismatched lengths) into a Python exception
 * through py::check, and return new arrays.
 */
#include "binding/binding.hpp"
#include "grouping.hpp"

namespace py = qv::py;

QV_FUNCTION(factor_grouping,
            "按日期对因子值分组：同一日期内按因子升序分为 groups_num 组（1为最小），NaN因子记为0。返回int32数组。",
            "dates", "factors", py::dflt("groups_num"))
{
    auto dates = args.array<int64_t>(0, 1, py::Contig::Required);
    auto factors = args.array<double>(1, 1, py::Contig::Required);
    // groups_num defaults to 10 when omitted.
    const uint64_t groups = args.get_or<uint64_t>(2, 10);
    return py::array(py::check(qv::grouping::factor_grouping({dates.data(), dates.shape(0)},
                                                             {factors.data(), factors.shape(0)}, groups)));
}

QV_FUNCTION(factor_correlation_by_date,
            "按日期计算收益与因子的Spearman秩相关：全部样本、因子低于中位数的样本、高于中位数的样本。\n"
            "返回 (unique_dates, full_corr, low_corr, high_corr)，日期升序。",
            "dates", "ret", "fac")
{
    auto dates = args.array<int64_t>(0, 1, py::Contig::Required);
    auto ret = args.array<double>(1, 1, py::Contig::Required);
    auto fac = args.array<double>(2, 1, py::Contig::Required);
    auto r = py::check(qv::grouping::factor_correlation_by_date({dates.data(), dates.shape(0)}, {ret.data(), ret.shape(0)},
                                                                {fac.data(), fac.shape(0)}));
    // The result vectors are moved into the returned arrays, in the order dates, full, low, high.
    return py::tuple(py::array(std::move(r.dates)), py::array(std::move(r.full)), py::array(std::move(r.low)),
                     py::array(std::move(r.high)));
}
