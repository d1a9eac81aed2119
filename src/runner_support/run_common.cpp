/*
 * Shared machinery for the worker runners: threads that record a fault instead of letting an
 * exception escape, a slot that keeps the first fatal error, and a locked roster of live worker
 * numbers whose target count a control thread can move. Each child's standard error is drained on
 * its own thread into a sink and into a StderrWatch, which the worker reads after finish or the
 * destructor has joined that thread. Around the child's request/reply framing sit stopping with a
 * bounded wait, backup batch writes retried once, failure tallies, and a loop that runs a body on
 * a second thread while the caller polls for interrupts.
 */
#include "runner_support/run_common.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <span>

#include "runner_support/protocol.hpp"
#include "runner_support/stop_signal.hpp"
#include "runner_support/text_format.hpp"

namespace qv::runner {

// A default-constructed GuardedThread has no flag and no joinable thread, so it joins nothing and
// reports no fault.
bool GuardedThread::join() {
    if (thread.joinable()) thread.join();
    return faulted && faulted->load();
}

// The flag is shared between the returned handle and the thread, so it stays alive whichever of
// them ends first. Any exception from body is swallowed into the flag. Only a failure to create
// the thread itself, which std::thread reports as std::system_error, comes back as an error.
Result<GuardedThread> start_guarded(std::function<void()> body) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([body = std::move(body), flag]() {
            block_sigpipe_in_this_thread();
            try {
                body();
            } catch (...) {
                flag->store(true);
            }
        });
        return GuardedThread{std::move(t), flag};
    } catch (const std::exception& e) {
        return fault(std::string("无法启动线程: ") + e.what());
    }
}

// The first set wins and later errors are discarded, so get reports the original cause even when
// other threads fail afterwards.
void FatalError::set(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) err_ = std::move(e);
}

std::optional<Error> FatalError::get() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
}

void WorkerRoster::enter(std::uint64_t worker) {
    std::lock_guard<std::mutex> lk(mu_);
    live_.insert(worker);
}

// The unlocked check is a fast path for the common case of a worker that is still wanted. It is
// repeated under the lock because retarget stores the target while holding that lock, so a raise
// cannot slip between the decision and the erase. Example: with target 4, worker 3 stays (4 > 3)
// and worker 4 leaves.
bool WorkerRoster::leave_if_decommissioned(std::uint64_t worker) {
    if (target() > worker) return false;
    std::lock_guard<std::mutex> lk(mu_);
    if (target() > worker) return false;
    live_.erase(worker);
    return true;
}

void WorkerRoster::leave(std::uint64_t worker) {
    std::lock_guard<std::mutex> lk(mu_);
    live_.erase(worker);
}

// Example: raising to 5 from 2 with live {0, 1, 3} marks 2 and 4 live and returns [2, 4]; 3 is
// skipped because insert reports it is already present. When from is at least n nothing is
// returned, and workers at or above the new target find out through leave_if_decommissioned.
std::vector<std::uint64_t> WorkerRoster::retarget(std::uint64_t from, std::uint64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    target_.store(n, std::memory_order_release);
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t id = from; id < n; ++id) {
        if (live_.insert(id).second) fresh.push_back(id);
    }
    return fresh;
}

// Valid input is returned unchanged. Otherwise the lead byte sets the expected sequence length,
// and each whole sequence is checked on its own. A bad lead, a lone continuation byte or a
// truncated tail costs one U+FFFD per byte, and scanning resumes at the next byte. Example:
// "\xC3\xA9" is kept, while "\xC3" followed by "A" gives U+FFFD and then "A".
std::string lossy_utf8(const std::string& s) {
    if (is_valid_utf8(s)) return s;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xC0 && c < 0xE0) len = 2;
        else if (c >= 0xE0 && c < 0xF0) len = 3;
        else if (c >= 0xF0 && c < 0xF8) len = 4;
        // std::min keeps the slice inside the string when a multi-byte lead sits near the end;
        // piece is then shorter than len, so it gets replaced.
        std::string piece = s.substr(i, std::min(len, s.size() - i));
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (piece.size() == len && is_valid_utf8(piece)) {
            out += piece;
            i += len;
        } else {
            // U+FFFD encoded in UTF-8.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The give-up time in the watch lets the reader stop even if a descendant keeps the write end of
// the pipe open.
void forward_stderr(UniqueFd fd, const LineSink& sink, StderrWatch& watch) {
    LineReader reader(fd.get());
    reader.set_give_up(&watch.give_up_at);
    std::string line;
    int err = 0;
    while (reader.next(line, false, &err) == ReadOutcome::Ok) {
        // Lines from a child that writes CRLF lose the carriage return before the marker test and
        // before they reach the sink.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a prefix match counts, and once set the flag stays set; an empty marker never
        // matches.
        if (!watch.marker.empty() && !watch.marker_seen && line.rfind(watch.marker, 0) == 0) watch.marker_seen = true;
        // Blank lines still go to the sink, but they do not overwrite the last meaningful line
        // kept for error reports.
        if (!line.empty()) watch.last_line = line;
        sink(lossy_utf8(line));
    }
}

// The logger is captured by reference, so it must outlive every forwarder that uses this sink;
// whether logging is enabled is checked for each line.
LineSink debug_log_sink(DebugLogger& log, std::uint64_t worker) {
    return [&log, worker](const std::string& line) {
        if (log.enabled()) log.log("ERROR", worker, "PYTHON_STDERR", line);
    };
}

StderrForwarder::StderrForwarder(std::shared_ptr<ChildProcess> child, LineSink sink, std::string marker)
    : child_(std::move(child)), watch_(std::make_unique<StderrWatch>()) {
    watch_->marker = std::move(marker);
    // The stderr descriptor is moved out of the child into the thread, which owns it until the
    // stream ends. The thread gets a raw pointer to the heap-held watch. That pointer stays valid
    // because both finish and the destructor join the thread before watch_ is freed.
    thread_ = std::thread([fd = std::move(child_->stderr_fd()), sink = std::move(sink), w = watch_.get()]() mutable {
        block_sigpipe_in_this_thread();
        forward_stderr(std::move(fd), sink, *w);
    });
}

StderrForwarder::~StderrForwarder() {
    // Not joinable once finish has already joined the thread.
    if (!thread_.joinable()) return;
    // Killing the child first closes its end of the pipe. Setting the give-up time to now makes
    // the reader stop at once even if a descendant still holds the pipe, so the join cannot hang
    // while the worker unwinds.
    child_->send_signal(SIGKILL);
    watch_->give_up_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    thread_.join();
}

void StderrForwarder::finish() {
    if (!thread_.joinable()) return;
    // One second of grace lets any remaining buffered lines be read before the reader gives up.
    auto at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    watch_->give_up_at.store(at.time_since_epoch().count());
    thread_.join();
}

std::size_t widen_pipe(int fd) {
    // Modest: pipe buffers count against a per-user budget, past which every new pipe of the user is
    // cut to one page.
    constexpr int kWanted = 256 * 1024;
    // The size is only raised when the current size is known and smaller, and a failed
    // F_SETPIPE_SZ keeps the old size. Example: a 64 KiB pipe is asked for 256 KiB and its size is
    // read back, since the kernel may round it. If the first query fails, 4096 is assumed.
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size > 0 && size < kWanted && ::fcntl(fd, F_SETPIPE_SZ, kWanted) >= 0) size = ::fcntl(fd, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void stop_child(ChildProcess& child, bool bounded_wait) {
    // The stop frame is only tried on an open stdin. Its result is ignored because closing stdin
    // and reaping follow anyway.
    if (child.stdin_fd().valid()) (void)write_stop_frame(child.stdin_fd().get());
    if (bounded_wait) {
        // Polls are fine while a healthy child is winding down (its interpreter's exit takes some tens of
        // milliseconds, which every run pays at its end) and settle at 100 ms.
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(5);
        while (!child.has_exited()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                child.send_signal(SIGKILL);
                break;
            }
            // Example: a child that exits 40 ms after the stop frame is noticed within about 2 ms;
            // one still running after 300 ms is checked every 100 ms until the 5 s deadline.
            std::this_thread::sleep_for(now - start < std::chrono::milliseconds(300) ? std::chrono::milliseconds(2)
                                                                                    : std::chrono::milliseconds(100));
        }
    }
    // Closing stdin gives end-of-file to a child that missed the stop frame. Without bounded_wait,
    // wait then blocks until the child exits on its own.
    child.stdin_fd().reset();
    child.wait();
}

// stop is checked every 20 ms, so a stop request ends the sleep within about that long; the sleep
// may run up to one step past d.
void backoff_sleep(std::chrono::milliseconds d, const std::function<bool()>& stop) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Status write_batch(const std::vector<backup_reader::TaskResult>& rows, const std::string& backup_file,
                   std::uint64_t expected_result_length, backup_writer::AppendCursor& cursor,
                   const std::function<void(const Error&)>& on_first_failure) {
    std::span<const backup_reader::TaskResult> view(rows.data(), rows.size());
    auto st = backup_writer::save_results_to_backup(view, backup_file, expected_result_length, &cursor);
    if (st) return st;
    on_first_failure(st.error());
    // The retry starts from a fresh default cursor rather than from whatever state the failed
    // attempt left in it.
    cursor = backup_writer::AppendCursor{};
    return backup_writer::save_results_to_backup(view, backup_file, expected_result_length, &cursor);
}

bool write_collector_batch(const std::vector<backup_reader::TaskResult>& rows, const std::string& backup_file,
                           std::uint64_t expected_result_length, backup_writer::AppendCursor& cursor,
                           std::uint64_t batch_no, bool final_flush, const std::function<void(Error)>& give_up) {
    // The first failure is reported with the batch number, or as the final flush when final_flush
    // is set. Only the retry's failure stops the run.
    auto st = write_batch(rows, backup_file, expected_result_length, cursor, [&](const Error& e) {
        print_err(final_flush ? "❌ 最终备份失败: " + e.message + "\n"
                              : "❌ 第" + std::to_string(batch_no) + "次备份失败: " + e.message + "\n");
    });
    if (st) return true;
    print_err("❌ 重试后仍备份失败，停止运行: " + st.error().message + "\n");
    give_up(io_error("备份写入失败: " + st.error().message));
    return false;
}

std::uint64_t collector_timeout_secs(std::uint64_t task_timeout) {
    // Saturates instead of wrapping near the top of the range. Examples: 30 gives max(90, 180) =
    // 180, and 300 gives 360.
    const std::uint64_t after_task = task_timeout > std::numeric_limits<std::uint64_t>::max() - 60
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : task_timeout + 60;
    return std::max<std::uint64_t>(after_task, 180);
}

void FailureLog::record(const std::string& reason) {
    // Reasons longer than 300 bytes are cut and marked with an ellipsis, and lossy_utf8 then
    // replaces any sequence the byte cut split. Every call is counted, but only the first three
    // distinct reasons are kept.
    constexpr std::size_t kKeep = 3, kMaxLen = 300;
    std::string r = reason.size() > kMaxLen ? reason.substr(0, kMaxLen) + "…" : reason;
    std::lock_guard<std::mutex> lk(mu_);
    ++count_;
    if (reasons_.size() < kKeep && std::find(reasons_.begin(), reasons_.end(), r) == reasons_.end())
        reasons_.push_back(lossy_utf8(r));
}

std::uint64_t FailureLog::count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
}

void FailureLog::print_summary(const std::string& what, const std::string& note) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (count_ == 0) return;
    std::string line = "⚠️ " + std::to_string(count_) + " 个" + what + "失败" + note + ": ";
    // Kept reasons follow in arrival order, separated by " | ".
    for (std::size_t i = 0; i < reasons_.size(); ++i) line += (i ? " | " : "") + reasons_[i];
    print_err(line + "\n");
}

bool run_watching_interrupts(const std::function<void()>& body, const std::function<bool()>& interrupted,
                             const std::function<void()>& on_interrupt) {
    // With no interrupt check there is nothing to watch, so no thread is started and exceptions
    // propagate directly.
    if (!interrupted) {
        body();
        return false;
    }
    StopSignal done;
    std::exception_ptr fault;
    // Capturing by reference is sound because the thread is joined before this frame returns. done
    // is set after any fault is stored, so the caller sees the fault once the loop ends.
    std::thread t([&] {
        block_sigpipe_in_this_thread();
        try {
            body();
        } catch (...) {
            fault = std::current_exception();
        }
        done.set();
    });
    bool hit = false;
    // on_interrupt runs at most once, on the calling thread, and the loop keeps waiting until the
    // body has actually finished.
    while (!done.wait_for(std::chrono::milliseconds(50))) {
        if (!hit && interrupted()) {
            hit = true;
            on_interrupt();
        }
    }
    t.join();
    if (fault) std::rethrow_exception(fault);  // on the caller's thread, where the binding turns it into an error
    return hit;
}

ExchangeResult exchange_with_child(ChildProcess& child, const std::vector<std::uint8_t>& body,
                                   std::vector<std::uint8_t>& reply, std::uint32_t cap,
                                   const std::function<void()>& on_heartbeat, DebugLogger& log,
                                   std::uint64_t worker, std::string& refusal) {
    // A write failure is logged with whether the length prefix or the body failed. The child is
    // then treated as failed without any read.
    auto w = write_frame(child.stdin_fd().get(), body);
    if (w.status != FrameIo::Ok) {
        log.log("ERROR", worker, "COMMUNICATION",
                (w.status == FrameIo::LengthFailed ? "发送长度前缀失败: " : "发送任务数据失败: ") + w.error);
        return ExchangeResult::ChildFailed;
    }
    // on_heartbeat is passed to read_frame so that a busy child's progress reports reach the
    // caller while it waits.
    auto r = read_frame(child.stdout_fd().get(), reply, cap, on_heartbeat);
    switch (r.status) {
        case FrameIo::Ok: return ExchangeResult::Replied;
        case FrameIo::LengthFailed: log.log("ERROR", worker, "COMMUNICATION", "读取结果长度失败: " + r.error); break;
        case FrameIo::BodyFailed: log.log("ERROR", worker, "COMMUNICATION", "读取结果数据失败: " + r.error); break;
        case FrameIo::TooLarge:
            // The same task would give the same reply: it fails now, and the child, stuck in the middle
            // of its write, is replaced.
            refusal = "结果帧过大: " + r.error + " 字节，超过上限 " + std::to_string(cap) + " 字节";
            log.log("ERROR", worker, "COMMUNICATION", refusal);
            child.send_signal(SIGKILL);
            return ExchangeResult::Refused;
    }
    // Logged read failures break out of the switch and reach this common ChildFailed result.
    return ExchangeResult::ChildFailed;
}

void print_unanswered(std::uint64_t n, const std::string& what) {
    if (n == 0) return;
    print_err("⚠️ 运行结束时仍有 " + std::to_string(n) + " 个" + what +
              "未获应答，未写入备份文件（再次运行同样的调用即可续算）\n");
}

// The list is taken by value, so the joined threads are released on return. Every worker is joined
// even after one has faulted, and the number printed is the list position.
void join_workers(std::vector<GuardedThread> workers) {
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (workers[i].join()) print_err("❌ Worker " + std::to_string(i) + " 异常: " + kThreadFaultText + "\n");
}

std::chrono::seconds wait_seconds(std::uint64_t s) {
    // About 3.15e9 seconds. The cap keeps the cast within std::int64_t, and even at nanosecond
    // resolution a century stays far below the int64 maximum.
    constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMax)));
}

}  // namespace qv::runner
