/*
 * Drives one factor-pipeline call from checked arguments to stored rows. run_factor_pipeline
 * validates the pipeline name, result length and job count, opens the backup file sink and, when a
 * store directory is given, one column store per shard, then drops already stored tasks in update
 * mode. The remaining tasks go to run_multiprocess when a worker binary is found and to
 * run_thread_mode otherwise, on a separate thread watched for interrupts; both get cloned sink
 * handles plus a shared stop flag and failure log. A finished run ends with shard projection or,
 * without shards, the optional Parquet export; an interrupted run ends with neither.
 */
#include "factor_pipeline/pipeline.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "backup_writer.hpp"
#include "common/timestamp.hpp"
#include "fast_csv_reader.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/text_format.hpp"
#include "factor_pipeline/backup_export.hpp"
#include "factor_store_v5_sinks.hpp"

namespace qv::factor_pipeline {

namespace fs5 = factor_store_v5;

namespace {

// Largest number of worker threads or processes one call starts.
constexpr uint64_t kMaxJobs = 4096;

// Flushes after every write so progress text shows at once instead of waiting in the stdio buffer.
void out(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

// Invalid UTF-8 bytes become U+FFFD, as the name is shown and used as a directory name.
std::string lossy_utf8(const std::string& s) {
    std::string r;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // n is the sequence length the lead byte announces: 0xxxxxxx one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four; a stray continuation byte or 0xF8 and above gives 0 and
        // is replaced.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool good = n > 0 && i + n <= s.size();
        // Every following byte must be a continuation byte (10xxxxxx), and a sequence running past
        // the end of the string fails.
        for (size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (good && n > 1) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // Rejects what the bit-pattern check lets through: overlong forms (lead 0xC0 or 0xC1,
            // 0xE0 with a second byte below 0xA0, 0xF0 below 0x90), UTF-16 surrogates (0xED with a
            // second byte of 0xA0 or more) and code points above U+10FFFF.
            if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) || (n == 3 && c == 0xED && c1 >= 0xA0) ||
                (n == 4 && c == 0xF0 && c1 < 0x90) || (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
                good = false;
        }
        if (good) {
            r.append(s, i, n);
            i += n;
        } else {
            // Only the bad lead byte is consumed, so decoding resumes at the next byte: "\xC3A"
            // gives U+FFFD followed by "A".
            r += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return r;
}

}  // namespace

Status check_pipeline_name(const std::string& name) {
    // Exact comparison with the two names from params.hpp; any difference in case or spacing is
    // refused.
    if (name == kObservableOrder || name == kOrderPairHm90) return ok();
    return value_error("未知流水线: " + name + "（支持: [\"order_pair_hm90\", \"observable_order\"]）");
}

std::string default_export_dir(const std::string& backup_file) {
    std::string root;
    // The variable is used only when set and non-empty; an empty value falls through to HOME.
    if (const char* env = std::getenv("QUELVAN_FACTOR_DATA_ROOT"); env && *env) root = env;
    else if (const char* home = std::getenv("HOME"); home && *home) root = std::string(home) + "/quelvan_factor_data/";
    else root = "quelvan_factor_data/";
    // Every branch above leaves root non-empty, so back() is defined here.
    if (root.back() != '/') root += '/';

    std::string p = backup_file;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string name = "factors";
    if (!last.empty() && last != ".." && last != "." && last != "/") {
        const auto dot = last.rfind('.');
        // Only the last extension is dropped, and a name starting with its only dot (such as
        // ".bin") is kept whole.
        const std::string stem = lossy_utf8(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot));
        // Only a "backup_" prefix changes the default: "/d/backup_abc.bin" gives root + "abc",
        // "/d/run.bin" keeps "factors", and "backup_.bin" gives an empty name, so the result is
        // the root itself.
        if (stem.rfind("backup_", 0) == 0) name = stem.substr(7);
    }
    return root + name;
}

Status check_data_root() {
    namespace csv = fast_csv_reader;
    auto is_dir = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // The reader takes the variable only when it is valid UTF-8, so the check does the same.
    if (const char* env = std::getenv(csv::kRootEnvVar); env && runner::is_valid_utf8(env)) {
        // A path that exists but is not a directory counts as missing.
        if (is_dir(env)) return ok();
        return file_not_found(std::string("level-2 数据根目录不存在: '") + env + "'（来自环境变量 " +
                              csv::kRootEnvVar + "）");
    }
    // Without a usable variable, the default root is tried first, then the secondary one.
    for (std::string_view root : {csv::kDefaultRoot, csv::kSecondaryRoot})
        if (is_dir(std::string(root))) return ok();
    return file_not_found("level-2 数据根目录不存在: '" + std::string(csv::kDefaultRoot) + "'、'" +
                          std::string(csv::kSecondaryRoot) + "'（可用环境变量 " + csv::kRootEnvVar + " 指定）");
}

WorkerLimits worker_limits_from_env() {
    WorkerLimits l;
    if (const char* env = std::getenv("QUELVAN_WORKER_TIMEOUT"); env && *env) {
        char* end = nullptr;
        const double s = std::strtod(env, &end);
        // The whole string must parse as a number strictly between 0 and 1e7 seconds, otherwise
        // the defaults stay; "2.5" gives a 2500 ms reply limit, and the handshake and shutdown
        // waits are lowered to at most 2500 ms but never raised.
        if (end && *end == '\0' && s > 0 && s < 1e7) {
            l.reply_timeout = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
            l.handshake_timeout = std::min(l.handshake_timeout, l.reply_timeout);
            l.shutdown_wait = std::min(l.shutdown_wait, l.reply_timeout);
        }
    }
    return l;
}

namespace {

// Failed rows are kept (all NaN, as every failed task's row) and a resumed run skips them: say how to
// get them computed again.
constexpr const char* kFailureNote =
    "（已记为全 NaN 行，update_mode 续算不会重算；排除原因后用这些任务和新的 backup_file/store_dir 重新运行）";

// Counts into `count` the distinct tasks of `tasks` found in `pairs`, in task order, and returns
// the first three as "[date,code]" text; four matches give three pairs followed by " …".
std::string quote_pairs(const backup_reader::DateCodeSet& pairs, const std::vector<PendingTask>& tasks,
                        uint64_t& count) {
    constexpr uint64_t kShown = 3;
    std::string shown;
    count = 0;
    backup_reader::DateCodeSet seen;
    for (const auto& t : tasks) {
        // `seen` keeps a task listed twice in `tasks` from being counted twice.
        if (!pairs.count(t) || !seen.insert(t).second) continue;
        if (count++ < kShown) shown += (shown.empty() ? "[" : " [") + std::to_string(t.first) + "," + t.second + "]";
    }
    if (count > kShown) shown += " …";
    return shown;
}

}  // namespace

Status run_factor_pipeline(PipelineCall call, const std::function<bool()>& interrupted, bool* was_interrupted) {
    if (was_interrupted) *was_interrupted = false;
    QV_TRY_STATUS(check_pipeline_name(call.pipeline));
    // L is the row width every sink receives; zero and values above the writer's factor limit are
    // refused before anything is opened.
    const uint64_t L = call.expected_result_length;
    if (L == 0) return value_error("expected_result_length 必须大于 0");
    if (L > backup_writer::kMaxFactorCount)
        return value_error("expected_result_length 过大: " + std::to_string(L) + "（上限 " +
                           std::to_string(backup_writer::kMaxFactorCount) + "）");

    // Shard stores.
    std::optional<fs5::ShardedBackupSink> shards;
    if (call.store_dir) {
        std::vector<std::string> names;
        // Given names are passed on as they are; otherwise L names factor_0 … factor_{L-1} are
        // made, one per row value.
        if (call.store_factor_names) names = *call.store_factor_names;
        else
            for (uint64_t i = 0; i < L; ++i) names.push_back("factor_" + std::to_string(i));
        std::vector<fs5::BackupSink> sinks;
        for (uint32_t i = 0; i < fs5::kShardCount; ++i) {
            // Each shard gets its own subdirectory shard_0, shard_1, … under store_dir with the
            // same column names; the first shard that fails to open aborts the call.
            auto w = fs5::FactorStoreWriter::open(*call.store_dir + "/shard_" + std::to_string(i), names);
            if (!w.ok()) return io_error("打开 colblk 存储失败: " + w.error().message);
            sinks.push_back(fs5::BackupSink::store(std::move(*w)));
        }
        shards.emplace(std::move(sinks));
    }
    // The file sink is created with or without shards, and the modes always get a handle to it.
    fs5::BackupSink file = fs5::BackupSink::file(call.backup_file, L);

    // Resume.
    std::vector<PendingTask> pending;
    backup_reader::DateCodeSet failed_before;
    if (call.update_mode) {
        // With shards, completion is read from the stores rather than from the backup file.
        auto done = shards ? shards->check_completed() : file.check_completed();
        if (!done.ok()) return io_error("读取备份失败: " + done.error().message);
        for (const auto& t : call.tasks)
            if (!done->count({t.first, t.second})) pending.push_back(t);
        // Nothing left to compute: look at what the stored rows hold before calling the work done.
        if (pending.empty() && !call.tasks.empty()) {
            // Only a fully stored task list gets this second read, which fills failed_before with
            // stored tasks whose rows are all NaN.
            auto again = shards ? shards->check_completed(&failed_before) : file.check_completed(&failed_before);
            if (!again.ok()) return io_error("读取备份失败: " + again.error().message);
        }
    } else {
        pending = call.tasks;
    }
    // Without update_mode, pending is empty only for an empty task list, and failed_before is then
    // empty too, so the all-done line prints.
    if (pending.empty()) {
        uint64_t n_failed = 0;
        const std::string shown = quote_pairs(failed_before, call.tasks, n_failed);
        if (n_failed == 0) {
            out("✅ 所有任务都已完成\n");
        } else {
            // Every task has a row, but not every row is a result.
            runner::print_err("⚠️ 所有任务都已有结果行，但其中 " + std::to_string(n_failed) +
                              " 个任务的结果全为 NaN（此前失败或没有数据）: " + shown + kFailureNote + "\n");
        }
        return ok();
    }
    // These checks come after the empty case, so a resume with every task stored succeeds whatever
    // n_jobs is.
    if (call.n_jobs == 0) return value_error("n_jobs 必须大于 0（有 " + std::to_string(pending.size()) + " 个待处理任务）");
    // One thread or process per job: a count far beyond what a machine can start is refused before any starts.
    if (call.n_jobs > kMaxJobs)
        return value_error("n_jobs 不能超过 " + std::to_string(kMaxJobs) + "（收到 " + std::to_string(call.n_jobs) + "）");
    // A projected store takes no more rows: refuse before computing anything rather than lose the run.
    if (shards)
        for (auto& s : shards->shards()) {
            // Every shard is checked, and the first projected one stops the call with its
            // directory in the message.
            QV_ASSIGN_OR_RETURN(bool projected, s.is_projected());
            if (projected) {
                QV_ASSIGN_OR_RETURN(std::string dir, s.store_dir());
                return io_error("存储已投影，不能再追加数据: " + dir);
            }
        }

    // A missing data root would turn every task into a row of NaN.
    QV_TRY_STATUS(check_data_root());

    out("📋 待处理任务: " + std::to_string(pending.size()) + ", n_jobs=" + std::to_string(call.n_jobs) + "\n");

    ModeInputs in;
    in.tasks = std::move(pending);
    in.n_jobs = call.n_jobs;
    // The modes write through cloned handles, while the sinks here stay owned for the completion
    // reads and the final projection.
    in.sink.file = file.clone_handle();
    if (shards) in.sink.shards = shards->clone_handles();
    in.expected_result_length = L;
    in.trading_days = call.trading_days;
    in.params = call.params;
    in.pipeline = call.pipeline;
    in.bind_cores = call.bind_cores;
    in.batch_size = call.backup_batch_size;
    // The watcher's stop callback sets `interrupt`, which the modes see through in.interrupt;
    // `failures` collects failed tasks from either mode for the summary below.
    runner::StopSignal interrupt;
    runner::FailureLog failures;
    in.interrupt = &interrupt;
    in.failures = &failures;

    std::optional<std::string> worker;
    if (call.mode == "multiprocess") {
        worker = locate_worker_binary();
        // With mode "multiprocess" and no worker binary, thread mode runs instead; any other mode
        // string runs thread mode without a message.
        if (!worker) out("⚠️ 找不到 quelvan_worker 二进制，回退到线程模式。可用 mode=thread 显式指定。\n");
    }
    // The tasks run on a thread of their own while this thread watches for Ctrl-C.
    Result<uint64_t> ran = uint64_t{0};
    const auto start = std::chrono::steady_clock::now();
    const bool stopped = runner::run_watching_interrupts(
        [&] { ran = worker ? run_multiprocess(in, *worker, worker_limits_from_env()) : run_thread_mode(in, start); },
        interrupted, [&] { interrupt.set(); });
    if (was_interrupted) *was_interrupted = stopped;
    // The failure summary prints for interrupted and finished runs alike.
    failures.print_summary("任务", kFailureNote);
    if (stopped) {
        // Stores stay unprojected and open for the next run, which computes only what is missing.
        std::string line = local_timestamp() + kInterruptedLine;
        // The text goes in just before the trailing newline of kInterruptedLine, so a run without
        // update_mode tells the user to resume with update_mode=True.
        if (!call.update_mode) line.insert(line.size() - 1, "（update_mode=True）");
        runner::print_err(line);
        // The interruption is what reaches the caller; a storage failure on the way is still said.
        if (!ran.ok()) runner::print_err("⚠️ " + ran.error().message + "\n");
        // An interrupted run returns ok even when the mode failed; the caller learns of the stop
        // through was_interrupted.
        return ok();
    }
    if (!ran.ok()) return ran.error();
    // The timing line is printed here only in thread mode.
    if (!worker) {
        const uint64_t done = *ran;
        const double secs =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // A run with failed tasks is not reported as a success.
        const uint64_t n_failed = failures.count();
        char line[256];
        // 90 of 100 tasks in 30.0 s with 2 failures print "⚠️ 完成 90/100 任务（其中 2 个失败）, 总用时 30.0s,
        // 平均速度 3.0 任务/秒"; the temporary string behind the failure text lives until the end of the
        // statement, so its c_str() is still valid inside snprintf.
        std::snprintf(line, sizeof line, "%s %llu/%llu 任务%s, 总用时 %.1fs, 平均速度 %.1f 任务/秒\n",
                      n_failed ? "⚠️ 完成" : "✅ 完成", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(in.tasks.size()),
                      n_failed ? ("（其中 " + std::to_string(n_failed) + " 个失败）").c_str() : "", secs,
                      secs > 0 ? static_cast<double>(done) / secs : 0.0);
        out(line);
    }
    if (shards) {
        // With shards the call ends after projection, and export_names is not used.
        if (auto st = shards->finish_and_project(); !st.ok()) return io_error("投影失败: " + st.error().message);
        return ok();
    }
    // Without export_dir the directory comes from default_export_dir of the backup file.
    if (call.export_names)
        return export_backup_to_parquet(call.backup_file, *call.export_names,
                                        call.export_dir ? *call.export_dir : default_export_dir(call.backup_file),
                                        call.export_n_jobs);
    return ok();
}

}  // namespace qv::factor_pipeline
