#include "factor_pipeline/pipeline.hpp"

#include <cstdio>
#include <cstdlib>

#include "backup_writer.hpp"
#include "factor_pipeline/backup_export.hpp"
#include "factor_store_v5_sinks.hpp"

namespace qv::factor_pipeline {

namespace fs5 = factor_store_v5;

namespace {

// Largest number of worker threads or processes one call starts.
constexpr uint64_t kMaxJobs = 4096;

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
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool good = n > 0 && i + n <= s.size();
        for (size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (good && n > 1) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) || (n == 3 && c == 0xED && c1 >= 0xA0) ||
                (n == 4 && c == 0xF0 && c1 < 0x90) || (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
                good = false;
        }
        if (good) {
            r.append(s, i, n);
            i += n;
        } else {
            r += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return r;
}

}  // namespace

Status check_pipeline_name(const std::string& name) {
    if (name == kObservableOrder || name == kOrderPairHm90) return ok();
    return value_error("未知流水线: " + name + "（支持: [\"order_pair_hm90\", \"observable_order\"]）");
}

std::string default_export_dir(const std::string& backup_file) {
    std::string root;
    if (const char* env = std::getenv("QUELVAN_FACTOR_DATA_ROOT"); env && *env) root = env;
    else if (const char* home = std::getenv("HOME"); home && *home) root = std::string(home) + "/quelvan_factor_data/";
    else root = "quelvan_factor_data/";
    if (root.back() != '/') root += '/';

    std::string p = backup_file;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string name = "factors";
    if (!last.empty() && last != ".." && last != "." && last != "/") {
        const auto dot = last.rfind('.');
        const std::string stem = lossy_utf8(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot));
        if (stem.rfind("backup_", 0) == 0) name = stem.substr(7);
    }
    return root + name;
}

WorkerLimits worker_limits_from_env() {
    WorkerLimits l;
    if (const char* env = std::getenv("QUELVAN_WORKER_TIMEOUT"); env && *env) {
        char* end = nullptr;
        const double s = std::strtod(env, &end);
        if (end && *end == '\0' && s > 0 && s < 1e7) {
            l.reply_timeout = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
            l.handshake_timeout = std::min(l.handshake_timeout, l.reply_timeout);
            l.shutdown_wait = std::min(l.shutdown_wait, l.reply_timeout);
        }
    }
    return l;
}

Status run_factor_pipeline(PipelineCall call) {
    QV_TRY_STATUS(check_pipeline_name(call.pipeline));
    const uint64_t L = call.expected_result_length;
    if (L == 0) return value_error("expected_result_length 必须大于 0");
    if (L > backup_writer::kMaxFactorCount)
        return value_error("expected_result_length 过大: " + std::to_string(L) + "（上限 " +
                           std::to_string(backup_writer::kMaxFactorCount) + "）");

    // Shard stores.
    std::optional<fs5::ShardedBackupSink> shards;
    if (call.store_dir) {
        std::vector<std::string> names;
        if (call.store_factor_names) names = *call.store_factor_names;
        else
            for (uint64_t i = 0; i < L; ++i) names.push_back("factor_" + std::to_string(i));
        std::vector<fs5::BackupSink> sinks;
        for (uint32_t i = 0; i < fs5::kShardCount; ++i) {
            auto w = fs5::FactorStoreWriter::open(*call.store_dir + "/shard_" + std::to_string(i), names);
            if (!w.ok()) return io_error("打开 colblk 存储失败: " + w.error().message);
            sinks.push_back(fs5::BackupSink::store(std::move(*w)));
        }
        shards.emplace(std::move(sinks));
    }
    fs5::BackupSink file = fs5::BackupSink::file(call.backup_file, L);

    // Resume.
    std::vector<PendingTask> pending;
    if (call.update_mode) {
        auto done = shards ? shards->check_completed() : file.check_completed();
        if (!done.ok()) return io_error("读取备份失败: " + done.error().message);
        for (auto& t : call.tasks)
            if (!done->count({t.first, t.second})) pending.push_back(std::move(t));
    } else {
        pending = std::move(call.tasks);
    }
    if (pending.empty()) {
        out("✅ 所有任务都已完成\n");
        return ok();
    }
    if (call.n_jobs == 0) return value_error("n_jobs 必须大于 0（有 " + std::to_string(pending.size()) + " 个待处理任务）");
    // One thread or process per job: a count far beyond what a machine can start is refused before any starts.
    if (call.n_jobs > kMaxJobs)
        return value_error("n_jobs 不能超过 " + std::to_string(kMaxJobs) + "（收到 " + std::to_string(call.n_jobs) + "）");
    // A projected store takes no more rows: refuse before computing anything rather than lose the run.
    if (shards)
        for (auto& s : shards->shards()) {
            QV_ASSIGN_OR_RETURN(bool projected, s.is_projected());
            if (projected) {
                QV_ASSIGN_OR_RETURN(std::string dir, s.store_dir());
                return io_error("存储已投影，不能再追加数据: " + dir);
            }
        }

    out("📋 待处理任务: " + std::to_string(pending.size()) + ", n_jobs=" + std::to_string(call.n_jobs) + "\n");

    ModeInputs in;
    in.tasks = std::move(pending);
    in.n_jobs = call.n_jobs;
    in.sink.file = file.clone_handle();
    if (shards) in.sink.shards = shards->clone_handles();
    in.expected_result_length = L;
    in.trading_days = call.trading_days;
    in.params = call.params;
    in.pipeline = call.pipeline;
    in.bind_cores = call.bind_cores;
    in.batch_size = call.backup_batch_size;

    bool ran = false;
    if (call.mode == "multiprocess") {
        if (auto worker = locate_worker_binary()) {
            QV_TRY_STATUS(run_multiprocess(in, *worker, worker_limits_from_env()));
            ran = true;
        } else {
            out("⚠️ 找不到 quelvan_worker 二进制，回退到线程模式。可用 mode=thread 显式指定。\n");
        }
    }
    if (!ran) {
        const auto start = std::chrono::steady_clock::now();
        QV_ASSIGN_OR_RETURN(uint64_t done, run_thread_mode(in, start));
        const double secs =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        char line[200];
        std::snprintf(line, sizeof line, "✅ 完成 %llu/%llu 任务, 总用时 %.1fs, 平均速度 %.1f 任务/秒\n",
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(in.tasks.size()), secs,
                      secs > 0 ? static_cast<double>(done) / secs : 0.0);
        out(line);
    }
    if (shards) {
        if (auto st = shards->finish_and_project(); !st.ok()) return io_error("投影失败: " + st.error().message);
        return ok();
    }
    if (call.export_names)
        return export_backup_to_parquet(call.backup_file, *call.export_names,
                                        call.export_dir ? *call.export_dir : default_export_dir(call.backup_file),
                                        call.export_n_jobs);
    return ok();
}

}  // namespace qv::factor_pipeline
