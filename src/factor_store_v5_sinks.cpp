/*
 * Sends the factor pipeline's result rows either to a backup file or to a columnar store, and
 * reports progress. A store sink keeps its FactorStoreWriter behind a shared mutex, so every
 * handle cloned from it works on the same writer one call at a time. A sharded sink sends each row
 * to a shard chosen by its date and appends the parts in parallel on the shared pool.
 * check_completed reads back the (date, code) pairs already stored, and optionally the pairs
 * holding only NaN, so a resumed run can skip them or redo them.
 */
#include "factor_store_v5_sinks.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "backup_store/file_io.hpp"
#include "backup_store/open.hpp"
#include "backup_store/row_source.hpp"
#include "common/pool.hpp"

namespace qv::factor_store_v5 {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

std::string sys_text(int err) { return std::strerror(err); }

// Runs `once` up to `attempts` times and stops at the first success, sleeping 200 ms times the
// attempt number between tries: with 3 attempts the waits are 200 ms, then 400 ms. With `attempts`
// of 1 or less there is a single try.
template <class F>
Status with_retries(int attempts, F&& once) {
    Status st = once();
    for (int a = 1; a < attempts && !st.ok(); ++a) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * a));
        st = once();
    }
    return st;
}

}  // namespace

BackupSink BackupSink::file(std::string path, uint64_t factor_count) {
    BackupSink s;
    s.path_ = std::move(path);
    s.factor_count_ = factor_count;
    return s;
}

BackupSink BackupSink::store(FactorStoreWriter writer) {
    BackupSink s;
    s.store_ = std::make_shared<Locked>(std::move(writer));
    return s;
}

BackupSink BackupSink::clone_handle() const { return *this; }

// Every store operation runs here under the writer's mutex. An exception thrown by `f` marks the
// writer poisoned before it propagates, so each later call through any handle fails at once; an
// error returned normally leaves the writer usable.
template <class F>
auto BackupSink::with_writer(F&& f) const -> decltype(f(std::declval<FactorStoreWriter&>())) {
    std::lock_guard<std::mutex> lk(store_->mu);
    if (store_->poisoned) return Error(io_error(std::string(kLockFailed) + kPoisoned));
    try {
        return f(store_->writer);
    } catch (...) {
        store_->poisoned = true;
        throw;
    }
}

// Each retry re-enters with_writer, so the lock is released during the pause and other handles may
// append in between. A store sink returns at once on an empty batch, but a file sink still calls
// the backup writer.
Status BackupSink::append_batch(const std::vector<backup_reader::TaskResult>& rows, int attempts) const {
    if (!store_)
        return with_retries(attempts, [&] { return backup_writer::save_results_to_backup(rows, path_, factor_count_); });
    if (rows.empty()) return ok();
    return with_retries(attempts, [&] {
        return with_writer([&](FactorStoreWriter& w) -> Status { return w.append_batch(rows); });
    });
}

namespace {

// Pairs of a backup file whose every row holds only NaN values. Only the current row layout carries
// codes and float values this way; older files give none.
Status add_all_nan_rows(const std::string& path, backup_reader::DateCodeSet& all_nan) {
    if (!backup_store::stat_path(path)) return ok();
    QV_ASSIGN_OR_RETURN(backup_store::OpenedBackup ob, backup_store::open_backup(path, backup_store::kSystemMessages));
    if (!ob.versioned || (ob.header.version != 3 && ob.header.version != 4)) return ok();
    auto arena = pool::shared_arena();
    QV_ASSIGN_OR_RETURN(backup_store::RowSource rows,
                        backup_store::locate_rows(ob, backup_store::kChineseRowChecks, &arena));
    backup_reader::DateCodeSet nan_rows, good_rows;
    for (uint64_t i = 0; i < rows.count; ++i) {
        const uint8_t* row = rows.row(i);
        bool nan = true;
        // The scan stops at the first non-NaN value. With zero factors the loop never runs, so
        // every row counts as all-NaN.
        for (uint64_t j = 0; nan && j < rows.factor_count; ++j) nan = std::isnan(backup_store::v3_factor(row, j));
        (nan ? nan_rows : good_rows).emplace(backup_store::row_date(row), backup_store::read_v3_code(row));
    }
    // A pair counts as all-NaN only if none of its rows holds a value: with two rows for one
    // (date, code), one all NaN and one not, the pair is left out.
    for (auto& p : nan_rows)
        if (!good_rows.count(p)) all_nan.insert(p);
    return ok();
}

}  // namespace

Result<backup_reader::DateCodeSet> BackupSink::check_completed(backup_reader::DateCodeSet* all_nan) const {
    if (!store_) {
        QV_ASSIGN_OR_RETURN(auto done, backup_reader::read_existing_backup_with_filter(path_));
        if (all_nan) QV_TRY_STATUS(add_all_nan_rows(path_, *all_nan));
        return done;
    }
    return with_writer([&](FactorStoreWriter& w) -> Result<backup_reader::DateCodeSet> {
        const std::string path = w.store_dir() + "/" + kColblkName;
        backup_store::Mapping map;
        {
            // The descriptor is closed once the mapping exists, because a POSIX mapping stays
            // valid after its file is closed.
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return io_error(sys_text(errno));
            struct stat st {};
            int err = ::fstat(fd, &st) == 0 ? 0 : errno;
            if (!err && st.st_size > 0) err = backup_store::Mapping::map(fd, static_cast<size_t>(st.st_size), map);
            ::close(fd);
            if (err) return io_error("mmap colblk 失败: " + sys_text(err));
        }
        const uint8_t* base = map.data();
        const uint64_t size = map.size();
        const uint64_t F = w.factor_count();
        const auto& dict = w.dict();
        backup_reader::DateCodeSet done, nan_rows, good_rows;
        std::vector<uint8_t> payload;
        // A chunk's payload holds k uint32 date ids, then k code ids, then its values. A chunk
        // whose payload reaches past the end of the mapped file is skipped and adds no pairs and
        // no error.
        for (const auto& c : w.chunks()) {
            const uint64_t k = c.rows;
            const uint8_t* ids = nullptr;
            bool whole = true;  // the payload holds the values too, not only the ids
            if (c.compressed_size) {
                if (c.payload_pos + c.compressed_size > size) continue;
                payload.resize(raw_payload_size(k, F));
                // The buffer has the full uncompressed size, so a frame larger than that fails as
                // a decompression error.
                size_t n = ZSTD_decompress(payload.data(), payload.size(), base + c.payload_pos, c.compressed_size);
                if (ZSTD_isError(n)) return io_error(std::string("解压 chunk 失败: ") + ZSTD_getErrorName(n));
                // A payload too short for its ids is damage, never a set of made-up pairs.
                if (n < 8 * k) return io_error("解压 chunk 失败: 数据短于 " + std::to_string(8 * k) + " 字节");
                // A short payload still marks its pairs as done, but never as all-NaN, because its
                // values are incomplete.
                whole = n == payload.size();
                ids = payload.data();
            } else {
                if (c.payload_pos + raw_payload_size(k, F) > size) continue;
                ids = base + c.payload_pos;
            }
            for (uint64_t i = 0; i < k; ++i) {
                uint32_t di, ci;
                std::memcpy(&di, ids + 4 * i, 4);
                // With k = 3, row 1's date id is at byte 4 and its code id at byte 16; memcpy
                // allows these unaligned reads.
                std::memcpy(&ci, ids + 4 * k + 4 * i, 4);
                if (di >= dict.dates.size()) return io_error("date_id " + std::to_string(di) + " 超出字典范围");
                if (ci >= dict.codes.size()) return io_error("code_id " + std::to_string(ci) + " 超出字典范围");
                done.insert({dict.dates[di], dict.codes[ci]});
                if (!all_nan || !whole) continue;
                // Values are stored factor by factor: factor j of row i is at 8k + 4(jk + i).
                bool nan = true;
                for (uint64_t j = 0; nan && j < F; ++j) {
                    float v;
                    // With k = 3 and F = 2, factor 1 of row 1 is at byte 24 + 4·(3 + 1) = 40.
                    std::memcpy(&v, ids + 8 * k + 4 * (j * k + i), 4);
                    nan = std::isnan(v);
                }
                (nan ? nan_rows : good_rows).insert({dict.dates[di], dict.codes[ci]});
            }
        }
        if (all_nan)
            for (auto& p : nan_rows)
                if (!good_rows.count(p)) all_nan->insert(p);
        return done;
    });
}

Status BackupSink::finish_and_project() {
    if (!store_) return ok();
    return with_writer([&](FactorStoreWriter& w) -> Status { return w.finish_and_project(); });
}

Result<bool> BackupSink::is_projected() const {
    if (!store_) return false;
    return with_writer([&](FactorStoreWriter& w) -> Result<bool> { return w.projection_offset() != 0; });
}

Result<std::string> BackupSink::store_dir() const {
    if (!store_) return path_;
    return with_writer([&](FactorStoreWriter& w) -> Result<std::string> { return w.store_dir(); });
}

ShardedBackupSink ShardedBackupSink::clone_handles() const {
    std::vector<BackupSink> s;
    for (const auto& b : shards_) s.push_back(b.clone_handle());
    return ShardedBackupSink(std::move(s));
}

Status ShardedBackupSink::append_batch(const std::vector<backup_reader::TaskResult>& rows, int attempts) const {
    const size_t n = shards_.size();
    // With no shards the rows are dropped and the call succeeds.
    if (n == 0) return ok();
    std::vector<std::vector<backup_reader::TaskResult>> parts(n);
    // All rows of one date go to the same shard: with eight shards, date 20240105 gives 20240105
    // mod 8 = 1.
    for (const auto& r : rows) parts[static_cast<uint64_t>(r.date) % n].push_back(r);
    // Each task writes only its own slot of `st`, so no lock is needed; the slots are read only
    // after parallel_for returns.
    std::vector<Status> st(n, ok());
    pool::shared_arena().parallel_for(0, n, [&](size_t i) {
        if (!parts[i].empty()) st[i] = shards_[i].append_batch(parts[i], attempts);
    });
    for (auto& s : st)
        if (!s.ok()) return s;
    return ok();
}

Result<backup_reader::DateCodeSet> ShardedBackupSink::check_completed(backup_reader::DateCodeSet* all_nan) const {
    backup_reader::DateCodeSet all;
    for (const auto& s : shards_) {
        // The first shard that fails ends the check, and later shards are not read.
        QV_ASSIGN_OR_RETURN(auto part, s.check_completed(all_nan));
        all.insert(part.begin(), part.end());
    }
    return all;
}

Status ShardedBackupSink::finish_and_project() {
    for (auto& s : shards_)
        if (s.is_store()) QV_TRY_STATUS(s.finish_and_project());
    return ok();
}

std::string fmt_eta(double x) {
    char b[64];
    if (std::isnan(x)) return "N/A";
    // Rounding happens after the unit is chosen: 59.6 s prints as "60s", 3599 s as "60m", and 5400
    // s as "1.5h".
    if (x < 60) std::snprintf(b, sizeof b, "%.0fs", std::round(x));
    else if (x < 3600) std::snprintf(b, sizeof b, "%.0fm", std::round(x / 60));
    else std::snprintf(b, sizeof b, "%.1fh", x / 3600);
    return b;
}

std::string progress_line(uint64_t done, uint64_t total, double elapsed, uint64_t batch_size,
                          const std::vector<double>& durations) {
    const double nan = std::nan("");
    const double percent = total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 100.0;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    const double left = static_cast<double>(total > done ? total - done : 0);
    // If done is 300 of 1000 after 60 s, the rate is 5/s, so the 700 rows left take 140 s, printed
    // "2m". With no progress yet the result is NaN, printed "N/A".
    const double global = rate > 0 ? left / rate : nan;
    double recent = nan;
    if (durations.size() >= 2) {
        const size_t m = std::min<size_t>(durations.size(), 5);
        double sum = 0;
        for (size_t i = durations.size() - m; i < durations.size(); ++i) sum += durations[i];
        const double mean = sum / static_cast<double>(m);
        // Batch 100 with durations of 10 and 10 gives 10 rows/s, so 700 rows left shows "1m". A
        // zero mean gives an infinite rate, and the estimate then stays N/A.
        const double recent_rate = static_cast<double>(batch_size) / mean;
        if (recent_rate > 0 && std::isfinite(recent_rate)) recent = left / recent_rate;
    }
    char head[160];
    std::snprintf(head, sizeof head, "📊 进度: %llu/%llu (%.1f%%), 速度: %.0f/s, 已用: ",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent, rate);
    return std::string(head) + fmt_eta(elapsed) + ", 预估剩余(全局): " + fmt_eta(global) +
           ", 预估剩余(近5批): " + fmt_eta(recent) + "\n";
}

ProgressMonitor::ProgressMonitor(const std::atomic<uint64_t>& completed, uint64_t total,
                                 std::chrono::steady_clock::time_point start, uint64_t batch_size,
                                 std::mutex& durations_mu, const std::vector<double>& durations)
    : completed_(completed), total_(total), start_(start), batch_size_(batch_size), durations_mu_(durations_mu),
      durations_(durations), thread_([this] { run(); }) {}

void ProgressMonitor::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set under mu_ so that run, waiting on the stopping_ predicate, cannot miss the wake-up;
        // a second stop finds the thread no longer joinable.
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressMonitor::run() {
    uint64_t tick = 0;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        // mu_ stays held outside the wait, so stop blocks until any line being printed is done.
        if (cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stopping_; })) return;
        const uint64_t done = completed_.load(std::memory_order_relaxed);
        // Ends without a final line once all work is counted; a total of zero ends the loop on the
        // first tick.
        if (done >= total_) return;
        if (++tick % 10 != 0) continue;
        const double elapsed =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        std::vector<double> recent;
        {
            // The durations are copied under their own mutex, so formatting and printing happen
            // without holding it.
            std::lock_guard<std::mutex> dl(durations_mu_);
            const size_t m = std::min<size_t>(durations_.size(), 5);
            recent.assign(durations_.end() - static_cast<std::ptrdiff_t>(m), durations_.end());
            // Fewer than two batches gives no recent estimate, whatever the window holds.
            if (durations_.size() < 2) recent.clear();
        }
        const std::string line = progress_line(done, total_, elapsed, batch_size_, recent);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace qv::factor_store_v5
