// Pieces the queue and date-only runners share: guarded threads, the run's first fatal error, the
// roster of live worker numbers, the standard-error forwarder, stopping a child, and batch writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_reader.hpp"
#include "backup_writer.hpp"
#include "common/result.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/debug_logger.hpp"
#include "runner_support/worker_monitor.hpp"

namespace qv::runner {

// Text printed in place of a thread's fault payload.
inline constexpr const char* kThreadFaultText = "线程异常终止";

// A thread whose body never lets an exception escape: a fault is recorded for the joiner instead.
struct GuardedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> faulted;

    // Joins; true when the body ended by a fault.
    bool join();
};

// Starts `body` on a new thread with SIGPIPE blocked; an error when the thread cannot be created.
Result<GuardedThread> start_guarded(std::function<void()> body);

// The first error that makes a run give up; later ones are dropped.
class FatalError {
public:
    void set(Error e);
    std::optional<Error> get();

private:
    std::mutex mu_;
    std::optional<Error> err_;
};

// Live worker numbers. A worker leaving because the target count dropped below its number, and the
// control thread raising the count, decide under one lock, so a number is never run twice at once.
class WorkerRoster {
public:
    explicit WorkerRoster(std::uint64_t target) : target_(target) {}

    std::uint64_t target() const { return target_.load(std::memory_order_acquire); }
    void enter(std::uint64_t worker);
    // True (and the worker is out) when the target is at most its number.
    bool leave_if_decommissioned(std::uint64_t worker);
    void leave(std::uint64_t worker);
    // Stores the new target and returns the numbers below it that no live worker holds (now marked
    // live; the caller starts them).
    std::vector<std::uint64_t> retarget(std::uint64_t from, std::uint64_t n);

private:
    std::atomic<std::uint64_t> target_;
    std::mutex mu_;
    std::set<std::uint64_t> live_;
};

// What the standard-error forwarder of one child learns; read by its worker after joining it.
struct StderrWatch {
    std::string marker;        // the script's start-up line begins with it
    bool marker_seen = false;  // the child got as far as running its script
    std::string last_line;
    // Set by the worker once the child is reaped: a descendant that still holds the pipe open does
    // not keep the forwarder (and its worker) waiting past this point (steady-clock nanoseconds).
    std::atomic<std::int64_t> give_up_at{0};
};

// Where forwarded lines go (without their line end, as valid UTF-8).
using LineSink = std::function<void(const std::string&)>;

// Forwards the child's standard-error lines to `sink` until the stream ends. Lines that are not UTF-8
// are passed on with replacement characters and reading goes on, so a child never blocks on a full
// standard-error pipe.
void forward_stderr(UniqueFd fd, const LineSink& sink, StderrWatch& watch);

// The runners' usual sink: the debug log at level ERROR, category PYTHON_STDERR (lines are dropped
// when the log is disabled).
LineSink debug_log_sink(DebugLogger& log, std::uint64_t worker);

// Runs forward_stderr on its own thread and makes sure it is joined, also when the worker unwinds.
class StderrForwarder {
public:
    StderrForwarder(std::shared_ptr<ChildProcess> child, LineSink sink, std::string marker);
    StderrForwarder(const StderrForwarder&) = delete;
    StderrForwarder& operator=(const StderrForwarder&) = delete;
    // Kills the child if it still runs, then joins.
    ~StderrForwarder();
    // Joins after the child has been reaped, waiting at most a second for the end of the stream.
    void finish();
    const StderrWatch& watch() const { return *watch_; }

private:
    std::shared_ptr<ChildProcess> child_;
    std::unique_ptr<StderrWatch> watch_;
    std::thread thread_;
};

// Asks for a 256 KiB buffer on the pipe `fd` (the system may grant less) and returns the size it has.
std::size_t widen_pipe(int fd);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(const std::string& s);

// Sends the stop frame and waits for the child: with `bounded_wait` it polls every 100 ms for up to
// 5 seconds and then kills it with SIGKILL; the child is reaped in every case.
void stop_child(ChildProcess& child, bool bounded_wait);

// Sleeps in short steps while `stop` allows; the backoff between failed child starts.
void backoff_sleep(std::chrono::milliseconds d, const std::function<bool()>& stop);

// One batch to the backup file, retried once when the writer fails (a failed append leaves the file as
// it was, so the retry cannot store rows twice); `on_first_failure` sees the first error. The error
// returned is the retry's.
Status write_batch(const std::vector<backup_reader::TaskResult>& rows, const std::string& backup_file,
                   std::uint64_t expected_result_length, backup_writer::AppendCursor& cursor,
                   const std::function<void(const Error&)>& on_first_failure);

// The collectors' batch write with its console reports: retried once (the first failure is reported
// as batch `batch_no`'s, or as the final flush's); when the retry fails too it prints the stop line,
// hands the run "备份写入失败: ..." through `give_up` and returns false.
bool write_collector_batch(const std::vector<backup_reader::TaskResult>& rows, const std::string& backup_file,
                           std::uint64_t expected_result_length, backup_writer::AppendCursor& cursor,
                           std::uint64_t batch_no, bool final_flush, const std::function<void(Error)>& give_up);

// How long a collector waits for the next result before it ends the run: max(task_timeout + 60, 180)
// seconds, saturating.
std::uint64_t collector_timeout_secs(std::uint64_t task_timeout);

// Registers workers 0..n-1 with the monitor and the roster before any of them starts (so the monitor's
// first pass sees them all), then starts each through `start(id)`; on the first failure the workers not
// started are withdrawn again and that error is returned.
template <class Start>
Status start_workers(WorkerMonitorManager& monitor, WorkerRoster& roster, std::uint64_t n, Start&& start) {
    for (std::uint64_t id = 0; id < n; ++id) {
        monitor.add_worker(id, false);
        roster.enter(id);
    }
    for (std::uint64_t id = 0; id < n; ++id) {
        if (Status st = start(id); !st) {
            for (std::uint64_t rest = id; rest < n; ++rest) {
                monitor.remove_worker(rest);
                roster.leave(rest);
            }
            return st;
        }
    }
    return ok();
}

// Joins workers in list order; a worker that ended by a fault prints "❌ Worker {} 异常: {}".
void join_workers(std::vector<GuardedThread> workers);

// Seconds as a wait duration, capped at a century.
std::chrono::seconds wait_seconds(std::uint64_t s);

// Failed tasks of a run: how many, and the first few distinct reasons (the child's exception text).
class FailureLog {
public:
    void record(const std::string& reason);
    std::uint64_t count() const;
    // One line on standard error, "⚠️ {n} 个{what}失败{note}: reason | reason ...", when any failed.
    void print_summary(const std::string& what, const std::string& note) const;

private:
    mutable std::mutex mu_;
    std::uint64_t count_ = 0;
    std::vector<std::string> reasons_;
};

// Runs `body` on a thread of its own while the calling thread polls `interrupted` every 50 ms (an
// empty `interrupted` runs the body inline). At the first interrupt `on_interrupt` runs; it must make
// the body end soon. Returns once the body has ended: true when it was interrupted.
bool run_watching_interrupts(const std::function<void()>& body, const std::function<bool()>& interrupted,
                             const std::function<void()>& on_interrupt);

// What one request to a child came to.
enum class ExchangeResult {
    Replied,      // the reply is in `reply`
    ChildFailed,  // the child died, was killed or broke the protocol
    Refused,      // the reply was larger than the run's cap: the child was killed, the task counts as failed
};

// Sends one framed request and reads the reply, calling `on_heartbeat` whenever the busy child reports
// that it is still working. Failures are logged under COMMUNICATION; `refusal` receives the reason of
// a Refused reply.
ExchangeResult exchange_with_child(ChildProcess& child, const std::vector<std::uint8_t>& body,
                                   std::vector<std::uint8_t>& reply, std::uint32_t cap,
                                   const std::function<void()>& on_heartbeat, DebugLogger& log,
                                   std::uint64_t worker, std::string& refusal);

// The warning of a run that ended with tasks nobody answered (they are not stored: a rerun runs them).
void print_unanswered(std::uint64_t n, const std::string& what);

}  // namespace qv::runner
