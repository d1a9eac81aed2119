// Where the factor pipeline stores its rows: a backup file, or the columnar store split into eight
// shards by date; plus the progress monitor both pipeline modes run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_reader.hpp"
#include "backup_writer.hpp"
#include "common/result.hpp"
#include "factor_store_v5.hpp"

namespace qv::factor_store_v5 {

inline constexpr uint32_t kShardCount = 8;
inline constexpr const char* kLockFailed = "锁 writer 失败: ";

// One destination. Handles made by clone_handle share a store's writer and its mutex.
class BackupSink {
public:
    static BackupSink file(std::string path, uint64_t factor_count);
    static BackupSink store(FactorStoreWriter writer);

    BackupSink clone_handle() const;
    bool is_store() const { return store_ != nullptr; }

    // `attempts` > 1 retries a failed append (each attempt leaves the destination as it was before
    // it), pausing a little longer each time.
    Status append_batch(const std::vector<backup_reader::TaskResult>& rows, int attempts = 1) const;
    // With `all_nan`, also the pairs whose every stored row holds only NaN values (failed tasks).
    Result<backup_reader::DateCodeSet> check_completed(backup_reader::DateCodeSet* all_nan = nullptr) const;
    // Store sinks only; a file sink has nothing to project.
    Status finish_and_project();
    // Whether a store sink's store is already projected (it then takes no more rows).
    Result<bool> is_projected() const;
    Result<std::string> store_dir() const;

private:
    struct Locked {
        std::mutex mu;
        bool poisoned = false;  // a holder ended by a fault: the writer's state is unknown
        FactorStoreWriter writer;
        explicit Locked(FactorStoreWriter w) : writer(std::move(w)) {}
    };
    template <class F>
    auto with_writer(F&& f) const -> decltype(f(std::declval<FactorStoreWriter&>()));

    std::string path_;
    uint64_t factor_count_ = 0;
    std::shared_ptr<Locked> store_;
};

// Eight store sinks; a row goes to shard (date as unsigned) mod 8.
class ShardedBackupSink {
public:
    explicit ShardedBackupSink(std::vector<BackupSink> shards) : shards_(std::move(shards)) {}
    ShardedBackupSink clone_handles() const;

    // Every non-empty shard is appended (on the shared pool), even when another fails; the error is
    // the lowest-numbered failed shard's.
    Status append_batch(const std::vector<backup_reader::TaskResult>& rows, int attempts = 1) const;
    Result<backup_reader::DateCodeSet> check_completed(backup_reader::DateCodeSet* all_nan = nullptr) const;
    Status finish_and_project();
    std::vector<BackupSink>& shards() { return shards_; }

private:
    std::vector<BackupSink> shards_;
};

// "N/A", "42s", "7m" or "1.5h".
std::string fmt_eta(double seconds);

// Prints a progress line every 10 seconds until `completed` reaches `total` or stop() is called;
// stop() wakes it at once.
class ProgressMonitor {
public:
    ProgressMonitor(const std::atomic<uint64_t>& completed, uint64_t total,
                    std::chrono::steady_clock::time_point start, uint64_t batch_size, std::mutex& durations_mu,
                    const std::vector<double>& durations);
    ~ProgressMonitor() { stop(); }
    void stop();

private:
    void run();
    const std::atomic<uint64_t>& completed_;
    const uint64_t total_;
    const std::chrono::steady_clock::time_point start_;
    const uint64_t batch_size_;
    std::mutex& durations_mu_;
    const std::vector<double>& durations_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// The progress line for the given state (used by the monitor, and by tests).
std::string progress_line(uint64_t done, uint64_t total, double elapsed, uint64_t batch_size,
                          const std::vector<double>& durations);

}  // namespace qv::factor_store_v5
