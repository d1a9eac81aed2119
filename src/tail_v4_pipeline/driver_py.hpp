// The binding of the candidate runs, shared by both generations (included by wrappers only).
#pragma once

#include <optional>

#include "binding/binding.hpp"
#include "tail_v4_pipeline/driver.hpp"

// Python parameter names in positional order. The indices read in bind_candidate_run must follow
// this order: 17 required names at 0–16, then 14 names with defaults at 17–30. An omitted default
// keeps the value already in the struct.
#define QV_TAIL_CANDIDATE_PARAMS \
    "factor_names", "factor_paths", "dates", "stocks", "windows", "fold", "n_jobs", "min_valid", "cache_root", \
            "style_data_path", "ret_gap1_path", "ret_sum_gap1_path", "ret_gap5_path", "ret_sum_gap5_path", \
            "restrict_path", "index_ret_path", "backtest_start", ::qv::py::dflt("cover_rate"), \
            ::qv::py::dflt("ret_point_neu_gap5"), ::qv::py::dflt("ret_point_neu_gap1"), ::qv::py::dflt("ic_point_neu_gap5"), \
            ::qv::py::dflt("ic_point_neu_gap1"), ::qv::py::dflt("ret_point_gap5"), ::qv::py::dflt("ret_point_gap1"), \
            ::qv::py::dflt("ic_point_gap5"), ::qv::py::dflt("ic_point_gap1"), ::qv::py::dflt("ic_more_important_gap5"), \
            ::qv::py::dflt("ic_more_important_gap1"), ::qv::py::dflt("majority_count_threshold"), ::qv::py::dflt("zero_max_threshold"), \
            ::qv::py::dflt("nan_max_threshold")

namespace qv::tail_v4 {

// Fills CandidateRunArgs from the call, validates it, and calls run with the GIL released. The run
// is a parameter, so a wrapper can pass its own entry point while sharing this argument handling.
template <class Run>
qv::py::Object bind_candidate_run(qv::py::Args& args, Run&& run)
{
    namespace py = qv::py;
    namespace t4 = qv::tail_v4;
    t4::CandidateRunArgs a;
    a.factor_names = args.get<std::vector<std::string>>(0);
    a.factor_paths = args.get<py::PathList>(1).items;
    a.dates = args.get<std::vector<int32_t>>(2);
    a.stocks = args.get<std::vector<std::string>>(3);
    a.windows = args.get<std::vector<uint64_t>>(4);
    a.fold = args.get<bool>(5);
    a.n_jobs = args.get<uint64_t>(6);
    a.min_valid = args.get<uint64_t>(7);
    a.cache_root = args.get<py::Path>(8).text;
    a.style_data_path = args.get<py::Path>(9).text;
    // Indices 10 to 15 map to these six paths in this order, so this list and the parameter list
    // must be reordered together.
    std::string* paths[] = {&a.ret_gap1_path, &a.ret_sum_gap1_path, &a.ret_gap5_path, &a.ret_sum_gap5_path,
                            &a.restrict_path, &a.index_ret_path};
    for (size_t i = 0; i < 6; ++i) *paths[i] = args.get<py::Path>(10 + i).text;
    a.backtest_start = args.get<int32_t>(16);
    // The nine double thresholds sit at indices 17–25. A threshold left out keeps the default
    // already in a.th.
    double* th[] = {&a.th.cover_rate, &a.th.ret_point_neu_gap5, &a.th.ret_point_neu_gap1, &a.th.ic_point_neu_gap5,
                    &a.th.ic_point_neu_gap1, &a.th.ret_point_gap5, &a.th.ret_point_gap1, &a.th.ic_point_gap5,
                    &a.th.ic_point_gap1};
    for (size_t i = 0; i < 9; ++i)
        if (args.given(17 + i)) *th[i] = args.get<double>(17 + i);
    // Omitted: the default; an explicit None: no value.
    std::optional<double>* opt[] = {&a.th.ic_more_important_gap5, &a.th.ic_more_important_gap1};
    for (size_t i = 0; i < 2; ++i)
        if (args.given(26 + i)) *opt[i] = args.obj(26 + i) == Py_None ? std::nullopt
                                                                     : std::optional<double>(args.get<double>(26 + i));
    // The pre-check thresholds sit at indices 28–30 and follow the same rule: only a value that
    // was passed overrides the default.
    double* pre[] = {&a.th.majority_count_threshold, &a.th.zero_max_threshold, &a.th.nan_max_threshold};
    for (size_t i = 0; i < 3; ++i)
        if (args.given(28 + i)) *pre[i] = args.get<double>(28 + i);
    // The arguments are checked while the GIL is still held, before any work starts.
    py::check(t4::check_candidate_args(a));
    // An optional lets the result be built inside the no-GIL scope below and read after it.
    std::optional<qv::Result<t4::CandidateRunCounts>> r;
    {
        // The GIL is released only for the run itself. The guard's end restores it before the
        // result check and the dictionary building below.
        py::ReleaseGil nogil;
        r.emplace(run(a));
    }
    auto c = py::check(std::move(*r));
    py::Dict counts;
    counts.set("rolled_gap1", static_cast<unsigned long long>(c.rolled_gap1));
    counts.set("rolled_gap5", static_cast<unsigned long long>(c.rolled_gap5));
    counts.set("neu_gap1", static_cast<unsigned long long>(c.neu_gap1));
    counts.set("neu_gap5", static_cast<unsigned long long>(c.neu_gap5));
    py::Dict d;
    // Returned shape: processed_sources, restored_sources, and candidate_counts holding the four
    // per-gap tallies.
    d.set("processed_sources", static_cast<unsigned long long>(c.processed));
    d.set("restored_sources", static_cast<unsigned long long>(c.restored));
    d.set("candidate_counts", std::move(counts).obj());
    return std::move(d).obj();
}

}  // namespace qv::tail_v4
