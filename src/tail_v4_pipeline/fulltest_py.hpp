// The binding of the full-test queue, shared by both generations (included by wrappers only).
#pragma once

#include <optional>

#include "binding/binding.hpp"
#include "common/timestamp.hpp"
#include "runner_support/function_code_py.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/text_format.hpp"
#include "runner_support/services.hpp"
#include "tail_v4_pipeline/fulltest.hpp"

#define QV_TAIL_FULLTEST_PARAMS                                                                                     \
    "ver", "gap5_selected", "gap1_selected", "cache_root", "temp_root", "source_dir", "style_data_path",            \
        ::qv::py::dflt("min_valid"), ::qv::py::dflt("start_date"), ::qv::py::dflt("backtest_start_date"),           \
        ::qv::py::dflt("end_date"), ::qv::py::dflt("fulltest_jobs"), ::qv::py::dflt("python_path"),                 \
        ::qv::py::dflt("resume"), ::qv::py::dflt("index_name"), ::qv::py::dflt("verbose")

namespace qv::tail_v4 {

inline qv::py::Object bind_fulltest_queue(qv::py::Args& args)
{
    namespace py = qv::py;
    FulltestArgs a;
    a.ver = args.get<std::string>(0);
    a.gap5_selected = args.get<std::vector<std::string>>(1);
    a.gap1_selected = args.get<std::vector<std::string>>(2);
    a.cache_root = args.get<py::Path>(3).text;
    a.temp_root = args.get<py::Path>(4).text;
    a.source_dir = args.get<py::Path>(5).text;
    a.style_data_path = args.get<py::Path>(6).text;
    if (args.given(7)) a.min_valid = args.get<uint64_t>(7);
    if (args.given(8)) a.start_date = args.get<std::string>(8);
    if (args.given(9)) a.backtest_start_date = args.get<std::string>(9);
    if (args.given(10)) a.end_date = args.get<std::string>(10);
    if (args.given(11)) a.fulltest_jobs = args.get<uint64_t>(11);
    // The site's interpreter: the research environment's, else the one running this call.
    a.python_path = args.given(12) ? args.get<py::Path>(12).text
                                   : qv::runner::detect_python_interpreter(qv::runner_py::caller_executable());
    if (args.given(13)) a.resume = args.get<bool>(13);
    if (args.given(14)) a.index_name = args.get<std::string>(14);
    if (args.given(15)) a.verbose = args.get<bool>(15);
    if (a.fulltest_jobs == 0) py::check(qv::Status(value_error("fulltest_jobs 必须大于 0")));
    std::optional<qv::Result<FulltestCounts>> r;
    qv::runner::StopSignal interrupt;
    bool interrupted = false;
    {
        // The run goes on without the interpreter lock; this thread takes it back only for a moment
        // every 50 ms to let a Ctrl-C reach Python (its handler's exception stays set for us).
        py::ReleaseGil nogil;
        auto signal_raised = [&nogil] { return nogil.with_gil(qv::runner_py::signal_raised); };
        interrupted = qv::runner::run_watching_interrupts([&] { r.emplace(run_fulltest_queue(a, &interrupt)); },
                                                          signal_raised, [&interrupt] { interrupt.set(); });
    }
    // A Ctrl-C sent to the whole process group may kill the children before this thread sees it: the
    // run then fails on their deaths, and the interrupt is still what the caller gets.
    if (!interrupted && !*r) interrupted = qv::runner_py::signal_raised();
    if (interrupted) {
        qv::runner::print_err(qv::local_timestamp() + kFulltestInterruptedLine);
        py::throw_error_set();  // the KeyboardInterrupt (or the handler's exception)
    }
    auto c = py::check(std::move(*r));
    py::Dict buckets;
    for (const auto& [label, n] : c.buckets) buckets.set(label.c_str(), static_cast<unsigned long long>(n));
    py::Dict d;
    d.set("processed_tasks", static_cast<unsigned long long>(c.processed));
    d.set("restored_tasks", static_cast<unsigned long long>(c.restored));
    d.set("bucket_counts", std::move(buckets).obj());
    return std::move(d).obj();
}

}  // namespace qv::tail_v4
