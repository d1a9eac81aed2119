/*
 * Runs the candidate stage over a list of factor sources. The style data and six .npy arrays are
 * loaded once into a SharedInputs that every thread reads. Sources with a restorable task-result
 * file are merged straight away; the rest are queued on a task channel that is filled and closed
 * before any thread starts. Worker threads turn tasks into result or failure messages. The
 * collector writes each result file, appends the source to the completed log, updates the tallies
 * and status line, and writes the aggregated outputs once the result channel drains.
 */
#include "tail_v4_pipeline/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <variant>

#include "backup_store/file_io.hpp"
#include "common/channel.hpp"
#include "common/timestamp.hpp"
#include "runner_support/run_common.hpp"
#include "tail_v4_pipeline/outputs.hpp"

namespace qv::tail_v4 {

namespace fs = std::filesystem;
namespace bs = qv::backup_store;

namespace {

using Failure = CandidateFailure;
using Message = CandidateMessage;

// Counts of sources by outcome, kept separately for restored and for freshly processed sources.
struct Tallies {
    uint64_t passed = 0, raw_cov = 0, preflight = 0, ret_ic = 0, other = 0, total = 0;
};

// Seconds shown as hours, minutes and seconds, e.g. 3725 gives 1h2m5s.
std::string hms(uint64_t s)
{
    return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" + std::to_string(s % 60) + "s";
}

std::string fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A source name becomes a file name: it must stay one plain name inside task_results.
bool safe_name(const std::string& n)
{
    // The 255 limit covers the name plus the 12-byte ".msgpack.tmp" suffix, which leaves at most
    // 243 bytes for the name.
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos && n.size() + std::string(".msgpack.tmp").size() <= 255;
}

// Appends one line per finished source to logs/completed_sources.txt, creating the directory if
// needed; O_APPEND places every write at the end of the file.
Status append_completed(const std::string& root, const std::string& name)
{
    const fs::path dir = fs::path(root) / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return runtime_error("创建日志目录失败: " + ec.message());
    int err = 0;
    bs::Fd fd = bs::open_fd((dir / "completed_sources.txt").string(), O_WRONLY | O_CREAT | O_APPEND, err, 0666);
    if (!fd) return runtime_error("打开 completed log 失败: " + bs::sys_text(err));
    const std::string line = name + "\n";
    if (int e = bs::write_all(fd.get(), line.data(), line.size())) return runtime_error("写 completed log 失败: " + bs::sys_text(e));
    return ok();
}

}  // namespace

Status check_candidate_args(const CandidateRunArgs& a)
{
    if (a.factor_names.size() != a.factor_paths.size()) return value_error("factor_names 和 factor_paths 长度必须一致");
    // n_jobs must lie in 1..1024; the checks return at the first failure, so only one error is
    // reported.
    if (a.n_jobs == 0) return value_error("n_jobs 必须大于 0");
    // The two gap thresholds must be either both given or both absent.
    if (a.th.ic_more_important_gap5.has_value() != a.th.ic_more_important_gap1.has_value())
        return value_error("ic_more_important_gap5 和 ic_more_important_gap1 必须同时有值或同时为 None");
    if (a.n_jobs > 1024) return value_error("n_jobs 不能超过 1024（每个线程各自持有数据块）");
    // Names become file names under task_results: they must be plain, and one name one file.
    std::set<std::string> seen;
    for (const auto& n : a.factor_names) {
        if (!safe_name(n))
            return value_error("因子名 '" + n + "' 不能作为文件名: 不能为空、含 '/' 或为 '.'/'..'，且不超过 243 字节");
        // A duplicate name would map two sources onto one task-result file.
        if (!seen.insert(n).second) return value_error("factor_names 中有重复的因子名: " + n);
    }
    return ok();
}

namespace {

class SourceWorkers final : public CandidateThreads {
public:
    // Holds its own copy of the task receiver so that stop() can close it.
    explicit SourceWorkers(Receiver<TailTask> tasks) : tasks_(std::move(tasks)) {}
    void stop() override { tasks_.close(); }
    void join() override
    {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    // Stopping before joining lets threads that were started before a later start failure end
    // after their current task.
    ~SourceWorkers() override
    {
        stop();
        join();
    }
    std::vector<runner::GuardedThread> threads_;

private:
    Receiver<TailTask> tasks_;
};

}  // namespace

Result<std::unique_ptr<CandidateThreads>> start_source_workers(uint64_t n_jobs, Receiver<TailTask> tasks,
                                                              Sender<CandidateMessage> results,
                                                              std::shared_ptr<const SharedInputs> in)
{
    // tasks is copied, not moved, because each worker thread below also captures its own copy.
    auto set = std::make_unique<SourceWorkers>(tasks);
    for (uint64_t w = 0; w < n_jobs; ++w) {
        auto t = runner::start_guarded([rx = tasks, tx = results, in]() mutable {
            // The loop ends when recv returns nothing, once no further task can be taken.
            while (auto task = rx.recv()) {
                auto r = process_task(*task, *in);
                // A failed task becomes a CandidateFailure carrying the source name and the error
                // text.
                Message m = r.ok() ? Message(std::move(*r)) : Message(Failure{task->name, r.error().message});
                // A failed send means the collector has dropped its receiver, so the worker stops
                // without taking another task.
                if (!tx.send(std::move(m))) break;
            }
        });
        if (!t) return t.error();  // the started ones are stopped and joined by the set's destructor
        set->threads_.push_back(std::move(*t));
    }
    return std::unique_ptr<CandidateThreads>(std::move(set));
}

Result<CandidateRunCounts> run_candidates(const CandidateRunArgs& a)
{
    // run_candidates_with, using the default arrangement of n_jobs source workers.
    return run_candidates_with(a, [&a](Receiver<TailTask> tasks, Sender<CandidateMessage> results,
                                       std::shared_ptr<const SharedInputs> in) {
        return start_source_workers(a.n_jobs, std::move(tasks), std::move(results), std::move(in));
    });
}

Result<CandidateRunCounts> run_candidates_with(const CandidateRunArgs& a, const CandidateArrangement& arrange)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::create_directories(fs::path(a.cache_root) / "task_results", ec);
    if (ec) return runtime_error("创建 task_results 目录失败: " + ec.message());
    fs::create_directories(fs::path(a.cache_root) / "logs", ec);
    if (ec) return runtime_error("创建 logs 目录失败: " + ec.message());

    // Filled once here, then shared read-only with every worker through a shared_ptr to const.
    auto in = std::make_shared<SharedInputs>();
    {
        auto style = factor_neutralization::IOOptimizedStyleData::load_from_parquet_io_optimized(a.style_data_path);
        if (!style) return runtime_error("RuntimeError: " + style.error().message);
        in->style = std::make_shared<const factor_neutralization::IOOptimizedStyleData>(std::move(*style));
    }
    const std::pair<const std::string*, NpyF32*> npys[] = {
        {&a.ret_gap1_path, &in->ret_gap1}, {&a.ret_sum_gap1_path, &in->ret_sum_gap1},
        {&a.ret_gap5_path, &in->ret_gap5}, {&a.ret_sum_gap5_path, &in->ret_sum_gap5},
        {&a.restrict_path, &in->restrict_}, {&a.index_ret_path, &in->index_ret}};
    const char* npy_names[] = {"ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5", "restrict", "index_ret"};
    for (size_t i = 0; i < 6; ++i) {
        // Only index_ret, the sixth entry, is read as 1-D; the other five must be 2-D.
        auto r = read_npy_f32(*npys[i].first, i == 5 ? 1 : 2);
        if (!r) return runtime_error(std::string("读取 ") + npy_names[i] + ".npy 失败: " + r.error().message);
        *npys[i].second = std::move(*r);
    }
    in->dates = a.dates;
    in->stocks = a.stocks;
    in->windows = a.windows;
    in->th = a.th;
    in->min_valid = a.min_valid;
    in->backtest_start = a.backtest_start;
    in->fold = a.fold;

    AggregatedCandidates agg;
    Tallies restored, fresh;
    uint64_t maj = 0, zero = 0, nan = 0;
    std::set<std::string> done;
    for (const auto& name : a.factor_names) {
        struct stat st;
        // A source without a task-result file is skipped here. One whose file fails to restore is
        // skipped too, so it goes back onto the pending list.
        if (::stat(task_result_path(a.cache_root, name).c_str(), &st) != 0) continue;
        auto r = restore_task_result(a.cache_root, name);
        if (!r) continue;
        const bool any_rows = !r->raw_summary_gap1.empty() || !r->raw_summary_gap5.empty() ||
                              !r->neu_summary_gap1.empty() || !r->neu_summary_gap5.empty();
        // Restored results are classified in this order: passed or having any summary rows,
        // eliminated by raw coverage, past preflight in some window (ret_ic), any preflight
        // failure count, otherwise unknown.
        if (r->passed || any_rows) ++restored.passed;
        else if (r->eliminated_by_raw_cover) ++restored.raw_cov;
        else if (r->any_window_passed_preflight) ++restored.ret_ic;
        else if (r->preflight_maj_failed_windows || r->preflight_zero_failed_windows || r->preflight_nan_failed_windows)
            ++restored.preflight;
        else ++restored.other;
        ++restored.total;
        maj += r->preflight_maj_failed_windows;
        zero += r->preflight_zero_failed_windows;
        nan += r->preflight_nan_failed_windows;
        merge_task(agg, std::move(*r));
        done.insert(name);
    }
    std::vector<TailTask> pending;
    for (size_t i = 0; i < a.factor_names.size(); ++i)
        if (!done.count(a.factor_names[i])) pending.push_back({a.factor_names[i], a.factor_paths[i]});
    const uint64_t P = pending.size();
    if (P > 0) {
        // The status line is opened only when some source is pending; pct is the integer
        // percentage of restored sources that passed.
        init_status_line();
        const uint64_t pct = restored.total ? restored.passed * 100 / restored.total : 0;
        update_status_line("[" + local_time_format("%Y-%m-%d %H:%M:%S") + "] Tail V4 启动，待处理 " + std::to_string(P) +
                               "/" + std::to_string(a.factor_names.size()) + " 个原始因子",
                           "累计通过 " + std::to_string(restored.passed) + " (" + std::to_string(pct) +
                               "%) | 淘汰 raw_cov=" + std::to_string(restored.raw_cov) +
                               " preflight=" + std::to_string(restored.preflight) +
                               " ret_ic=" + std::to_string(restored.ret_ic) + " 未知=" + std::to_string(restored.other),
                           "maj=" + std::to_string(maj) + "w zero=" + std::to_string(zero) + "w nan=" +
                               std::to_string(nan) + "w | 恢复 " + std::to_string(restored.total) +
                               " 个 | 即将开始处理...");
    }

    auto [task_tx, task_rx] = qv::make_channel<TailTask>();
    auto [res_tx, res_rx] = qv::make_channel<Message>();
    // Every task is queued before any thread starts, and resetting task_tx closes the channel for
    // sending, so the workers end once it is drained.
    for (auto& t : pending)
        if (!task_tx.send(std::move(t))) return runtime_error("发送任务失败: 任务通道已关闭");
    task_tx = {};
    auto started = arrange(std::move(task_rx), std::move(res_tx), in);
    if (!started) {
        if (P > 0) reset_status_line();
        return started.error();
    }
    std::unique_ptr<CandidateThreads> threads = std::move(*started);
    // A run that fails stops its threads before returning: they take no further source, find no
    // receiver for the one in hand, and are joined, so nothing of the call outlives it.
    auto stop_all = [&] {
        threads->stop();
        res_rx = {};
        threads->join();
    };
    // recv returns nothing once every sender of results is gone; with no pending tasks, this
    // happens as soon as the workers end.
    while (auto msg = res_rx.recv()) {
        // The first failure message aborts the whole run and names the failing source.
        if (auto* f = std::get_if<Failure>(&*msg)) {
            reset_status_line();
            stop_all();
            return runtime_error("处理因子 " + f->name + " 失败: " + f->text);
        }
        auto& R = std::get<TailTaskResult>(*msg);
        auto fail = [&](Error e) -> Result<CandidateRunCounts> {
            reset_status_line();
            stop_all();
            return e;
        };
        // The result file is written before the name goes into the completed log, and a failure of
        // either write aborts the run.
        if (auto s = write_task_result_file(a.cache_root, R); !s.ok()) return fail(s.error());
        if (auto s = append_completed(a.cache_root, R.source_factor); !s.ok()) return fail(s.error());
        ++fresh.total;
        // Fresh results use R.passed alone and have no unknown bucket: anything not passed,
        // raw-covered or ret_ic is counted as preflight.
        if (R.passed) ++fresh.passed;
        else if (R.eliminated_by_raw_cover) ++fresh.raw_cov;
        else if (R.any_window_passed_preflight) ++fresh.ret_ic;
        else ++fresh.preflight;
        maj += R.preflight_maj_failed_windows;
        zero += R.preflight_zero_failed_windows;
        nan += R.preflight_nan_failed_windows;
        merge_task(agg, std::move(R));
        const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double f = static_cast<double>(fresh.total) / static_cast<double>(P);
        // Remaining time is extrapolated from the fraction of pending sources done: 10 of 40 after
        // 30 s gives an estimated 120 s in total and 90 s remaining.
        const double est = f > 0 ? e / f : e;
        const uint64_t remain = est > e ? static_cast<uint64_t>(est - e) : 0;
        const uint64_t all = restored.total + fresh.total;
        // The pass percentage covers restored and fresh sources together.
        const double pass_pct = all ? static_cast<double>(restored.passed + fresh.passed) * 100.0 / static_cast<double>(all) : 0;
        update_status_line("[" + local_time_format("%Y-%m-%d %H:%M:%S") + "] Tail V4 进度 " + std::to_string(fresh.total) +
                               "/" + std::to_string(P) + " (" + fixed(f * 100.0, 1) + "%)，已用" +
                               hms(static_cast<uint64_t>(e)) + "，预计剩余" + hms(remain),
                           "累计通过 " + std::to_string(restored.passed + fresh.passed) + " (" + fixed(pass_pct, 0) +
                               "%) | 淘汰 raw_cov=" + std::to_string(restored.raw_cov + fresh.raw_cov) +
                               " preflight=" + std::to_string(restored.preflight + fresh.preflight) +
                               " ret_ic=" + std::to_string(restored.ret_ic + fresh.ret_ic) +
                               " 未知=" + std::to_string(restored.other),
                           "maj=" + std::to_string(maj) + "w zero=" + std::to_string(zero) + "w nan=" +
                               std::to_string(nan) + "w | 本次 " + std::to_string(fresh.total) + "(通过" +
                               std::to_string(fresh.passed) + ") | 恢复 " + std::to_string(restored.total) + "(通过" +
                               std::to_string(restored.passed) + ")");
    }
    if (P > 0) {
        // A newline ends the in-place status line before it is reset.
        std::fputs("\n", stdout);
        reset_status_line();
    }
    // The threads are joined before the aggregated outputs are written, and a failed write becomes
    // this call's error.
    threads->join();
    QV_TRY_STATUS(write_aggregated_outputs(a.cache_root, agg));
    CandidateRunCounts c;
    c.processed = fresh.total;
    c.restored = restored.total;
    // These counts are the sizes of the merged aggregates, so they include restored as well as
    // fresh sources.
    c.rolled_gap1 = agg.rolled_gap1.size();
    c.rolled_gap5 = agg.rolled_gap5.size();
    c.neu_gap1 = agg.neu_gap1.size();
    c.neu_gap5 = agg.neu_gap5.size();
    return c;
}

}  // namespace qv::tail_v4
