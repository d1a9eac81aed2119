/*
 * Runs the pending tasks on n_jobs worker processes, one per Supervisor thread. Every task is
 * queued in a channel up front; each supervisor starts a quelvan_worker, hands it the Init frame,
 * waits for Ready, then sends one task at a time and waits for its reply until a deadline.
 * Computed rows, and NaN rows for failed tasks, pass through a bounded RowQueue to a single writer
 * thread that appends them to the sink in batches. A shared Run holds the counters, the first
 * storage failure, the reason a slot gave up and the live children that Ctrl-C kills.
 */
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/channel.hpp"
#include "factor_pipeline/modes.hpp"
#include "factor_pipeline/protocol.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/services.hpp"

namespace qv::factor_pipeline {

namespace {

namespace proto = protocol;
using Clock = std::chrono::steady_clock;
using backup_reader::TaskResult;

// Rows from the supervisors to the writer; senders block while it is full, which holds the workers
// back while a batch is written.
class RowQueue {
public:
    // A capacity of zero is raised to one, since no push could ever finish otherwise.
    explicit RowQueue(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}
    void push(TaskResult r) {
        std::unique_lock<std::mutex> lk(mu_);
        // Blocking here while the queue is full is what holds supervisors, and so their workers,
        // back during a slow write.
        not_full_.wait(lk, [&] { return q_.size() < cap_; });
        q_.push_back(std::move(r));
        not_empty_.notify_one();
    }
    // False once every producer is done and the queue is drained.
    bool pop(TaskResult& out) {
        std::unique_lock<std::mutex> lk(mu_);
        // producers_done also wakes the waiter, so the writer does not sleep for ever on an empty
        // queue at the end.
        not_empty_.wait(lk, [&] { return !q_.empty() || producers_done_; });
        // Rows still queued after producers_done are handed out first; false comes only once the
        // queue is empty.
        if (q_.empty()) return false;
        out = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return true;
    }
    void producers_done() {
        std::lock_guard<std::mutex> lk(mu_);
        producers_done_ = true;
        not_empty_.notify_all();
    }

private:
    size_t cap_;
    std::mutex mu_;
    std::condition_variable not_full_, not_empty_;
    std::deque<TaskResult> q_;
    bool producers_done_ = false;
};

// State shared by the supervisors, the writer, the progress monitor and the Ctrl-C hook; it lives
// on run_multiprocess's stack, so all of them must end before that call returns.
struct Run {
    const ModeInputs& in;
    const std::string& path;
    const WorkerLimits& limits;
    std::string init_frame;
    uint64_t max_reply = 0;
    RowQueue rows;
    // Counts rows taken off the queue by the writer, NaN rows of failed tasks included.
    std::atomic<uint64_t> completed{0};
    std::mutex durations_mu;
    std::vector<double> durations;
    // Set by a storage failure or a thread-start error; supervisors then take no more tasks and
    // the writer stops appending.
    std::atomic<bool> stop{false};
    std::mutex failure_mu;
    std::optional<Error> failure;    // storage failure: ends the run
    std::optional<std::string> gave_up;  // why a worker slot could not keep a process
    // Live worker processes, so that Ctrl-C can kill them all at once.
    std::mutex kids_mu;
    std::set<std::shared_ptr<runner::ChildProcess>> kids;

    // The row queue holds twice n_jobs rows; with 4 jobs, 8 rows may wait before supervisors
    // block.
    Run(const ModeInputs& i, const std::string& p, const WorkerLimits& l)
        : in(i), path(p), limits(l), rows(2 * i.n_jobs) {}

    bool halted() const { return stop.load() || in.interrupted(); }
    // Registered after the spawn; a process that arrives after Ctrl-C is killed at once.
    void adopt(const std::shared_ptr<runner::ChildProcess>& c) {
        {
            std::lock_guard<std::mutex> lk(kids_mu);
            kids.insert(c);
        }
        // Checking after the insert covers a Ctrl-C whose kill_all ran before this child was in
        // the set.
        if (in.interrupted()) c->send_signal(SIGKILL);
    }
    void release(const std::shared_ptr<runner::ChildProcess>& c) {
        std::lock_guard<std::mutex> lk(kids_mu);
        kids.erase(c);
    }
    // Their supervisors, blocked on a reply, see the end of the stream and reap them.
    void kill_all() {
        std::lock_guard<std::mutex> lk(kids_mu);
        // Only signals are sent here; each supervisor reaps its own process.
        for (auto& c : kids) c->send_signal(SIGKILL);
    }

    void fail(Error e) {
        std::lock_guard<std::mutex> lk(failure_mu);
        // Only the first error is kept, but every call sets stop.
        if (!failure) failure = std::move(e);
        stop = true;
    }
    void give_up(std::string why) {
        std::lock_guard<std::mutex> lk(failure_mu);
        // Giving up does not set stop: the other slots keep taking tasks, and what is left over
        // shows up as unfinished in the final result.
        if (!gave_up) gave_up = std::move(why);
    }
    TaskResult nan_row(int64_t date, const std::string& code) const {
        TaskResult r;
        r.date = date;
        r.code = code;
        // Starting from an empty row, fit_row fills it with exactly L NaNs.
        fit_row(r.facs, in.expected_result_length);
        return r;
    }
};

void say(const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
}

std::vector<std::string> worker_env(std::optional<size_t> core) {
    std::vector<std::string> env;
    // Any inherited affinity index is dropped, so the child sees only its own slot's index, or
    // none when cores are not bound.
    for (auto& e : runner::child_environment(true))
        if (e.rfind("QUELVAN_CORE_AFFINITY_IDX=", 0) != 0) env.push_back(std::move(e));
    if (core) env.push_back("QUELVAN_CORE_AFFINITY_IDX=" + std::to_string(*core));
    return env;
}

class Supervisor {
public:
    Supervisor(size_t slot, std::optional<size_t> core, Run& run, Receiver<PendingTask> tasks)
        : i_(slot), tag_("⚠️ worker" + std::to_string(slot)), env_(worker_env(core)), run_(run),
          tasks_(std::move(tasks)) {}

    void operator()() {
        runner::block_sigpipe_in_this_thread();
        PendingTask task;
        for (;;) {
            if (!child_ && !start_worker()) break;
            // halted is checked before recv, so no task is taken after a storage failure or
            // Ctrl-C; tasks still in the channel stay undone.
            if (run_.halted() || tasks_.recv(task) != RecvStatus::Ok) break;
            run_task(task);
        }
        // After Ctrl-C the worker is killed outright instead of being asked to shut down.
        if (run_.in.interrupted()) kill_child();
        shut_down();
    }

private:
    Status send(const std::string& bytes) { return runner::write_all(child_->stdin_fd().get(), bytes.data(), bytes.size()); }

    void kill_child() {
        if (!child_) return;
        child_->send_signal(SIGKILL);
        child_->wait();  // reaped at once: no zombies pile up across restarts
        run_.release(child_);
        child_.reset();
        reader_.reset();
    }

    // The task got no answer: after Ctrl-C it stays unstored; otherwise it is a failed task with a
    // NaN row, reported when `message` is given, and the process is replaced.
    void task_failed(int64_t date, const std::string& code, const std::string& message, const std::string& reason) {
        if (run_.in.interrupted()) {
            kill_child();
            return;
        }
        if (!message.empty()) say(message);
        run_.in.record_failure(date, code, reason);
        // This push can block while the row queue is full.
        run_.rows.push(run_.nan_row(date, code));
        kill_child();
    }

    // A fresh process that answered its Init with Ready; false when the slot gives up.
    bool start_worker() {
        // Both counters start from zero on each call, so only failures since the last working
        // process count toward the limits.
        int spawn_failures = 0, handshake_failures = 0;
        while (!run_.halted()) {
            auto sp = runner::ChildProcess::spawn(run_.path, {}, env_, /*share_stderr=*/true);
            if (!sp.ok()) {
                say(tag_ + " spawn 失败: " + sp.error().message + ", 3秒后重试\n");
                if (++spawn_failures >= run_.limits.spawn_attempts) {
                    run_.give_up("quelvan_worker 无法启动 (" + run_.path + "): " + sp.error().message);
                    return false;
                }
                // Waiting on the interrupt lets Ctrl-C cut the retry delay short.
                if (run_.in.interrupt) (void)run_.in.interrupt->wait_for(run_.limits.spawn_retry_delay);
                else std::this_thread::sleep_for(run_.limits.spawn_retry_delay);
                continue;
            }
            child_ = std::move(*sp);
            run_.adopt(child_);
            reader_ = std::make_unique<proto::FrameReader>(child_->stdout_fd().get());
            if (send(run_.init_frame).ok()) {
                std::string body;
                if (reader_->read(body, run_.max_reply, Clock::now() + run_.limits.handshake_timeout) ==
                    proto::ReadStatus::Ok) {
                    auto msg = proto::decode_result(body);
                    if (msg.ok() && std::holds_alternative<proto::Ready>(*msg)) return true;
                }
            }
            // A failed send, a read error or timeout, an undecodable reply or any reply other than
            // Ready all land here as one failed handshake.
            kill_child();
            if (++handshake_failures >= run_.limits.handshake_attempts) {
                run_.give_up("quelvan_worker 握手失败 (" + run_.path + ")，已重试 " +
                             std::to_string(handshake_failures) + " 次");
                return false;
            }
        }
        return false;
    }

    void run_task(const PendingTask& task) {
        const auto& [date, code] = task;
        if (!send(proto::frame(proto::encode(proto::TaskMessage(proto::Task{date, code})))).ok()) {
            task_failed(date, code, "", "worker 进程已退出，任务未能发送");
            return;
        }
        std::string body;
        // An empty body is handled like a broken reply.
        auto st = reader_->read(body, run_.max_reply, Clock::now() + run_.limits.reply_timeout);
        if (st == proto::ReadStatus::Ok && !body.empty()) {
            auto msg = proto::decode_result(body);
            if (msg.ok()) {
                // The reply must name the same date and code as the task sent; any other reply
                // drops to the IPC-error path below and the worker is replaced.
                if (auto* r = std::get_if<proto::ResultRow>(&*msg); r && r->row.date == date && r->row.code == code) {
                    // Normalised to exactly L values before it is queued for storage.
                    fit_row(r->row.facs, run_.in.expected_result_length);
                    run_.rows.push(std::move(r->row));
                    return;
                }
                if (auto* e = std::get_if<proto::ErrorReply>(&*msg); e && e->date == date && e->code == code) {
                    say(tag_ + " 计算错误 [" + std::to_string(e->date) + "," + e->code + "]: " + e->message + "\n");
                    run_.in.record_failure(date, code, e->message);
                    run_.rows.push(run_.nan_row(date, code));
                    return;
                }
                // Ready, or an answer to another task: the worker lost track of the conversation.
            }
        }
        if (st == proto::ReadStatus::Timeout) {
            // With the default 30-minute timeout this is 1800000 ms, which prints as "1800".
            const std::string secs = std::to_string(run_.limits.reply_timeout.count() / 1000);
            task_failed(date, code, tag_ + " 超过 " + secs + " 秒未应答，重启中...\n", "worker 超过 " + secs + " 秒未应答");
        } else {
            task_failed(date, code, tag_ + " IPC 错误，重启中...\n", "worker IPC 错误（进程退出或应答损坏）");
        }
    }

    void shut_down() {
        if (!child_) return;
        (void)send(proto::frame(proto::encode(proto::TaskMessage(proto::Shutdown{}))));
        (void)send(std::string(4, '\0'));
        // Closing the worker's stdin gives it end of input, even if it missed the frames written
        // above.
        child_->stdin_fd().reset();
        const auto until = Clock::now() + run_.limits.shutdown_wait;
        // Polls every 20 ms until the process exits or shutdown_wait (30 s by default) runs out.
        while (!child_->try_reap()) {
            if (Clock::now() >= until) {
                say(tag_ + " 未在关闭后退出，已终止\n");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Either way the child is then taken out of the live set and the slot is cleared.
        kill_child();
    }

    size_t i_;
    std::string tag_;
    std::vector<std::string> env_;
    Run& run_;
    Receiver<PendingTask> tasks_;
    std::shared_ptr<runner::ChildProcess> child_;
    std::unique_ptr<proto::FrameReader> reader_;
};

// The only consumer of the row queue: it gathers rows into batches of batch_size, appends each
// batch and records how long each batch took to fill and write, for the progress monitor.
void write_rows(Run& run) {
    const uint64_t batch_size = run.in.batch_size;
    std::vector<TaskResult> batch;
    // The reservation is capped at 65536 rows, so a huge batch_size does not allocate up front.
    batch.reserve(std::min<uint64_t>(batch_size, 1 << 16));
    auto last = Clock::now();
    TaskResult row;
    while (run.rows.pop(row)) {
        batch.push_back(std::move(row));
        run.completed.fetch_add(1, std::memory_order_relaxed);
        if (batch.size() >= batch_size) {
            // After a failure the writer keeps draining without appending, so supervisors blocked
            // on a full queue can still finish.
            if (!run.stop.load()) {
                auto st = run.in.sink.append(batch);
                if (!st.ok()) run.fail(io_error("写入结果失败: " + st.error().message));
            }
            batch.clear();
            const auto t = Clock::now();
            {
                std::lock_guard<std::mutex> lk(run.durations_mu);
                run.durations.push_back(std::max(0.0, std::chrono::duration<double>(t - last).count()));
            }
            last = Clock::now();
        }
    }
    // The last, partial batch is appended only when no failure has stopped the run.
    if (!batch.empty() && !run.stop.load()) {
        auto st = run.in.sink.append(batch);
        if (!st.ok()) run.fail(io_error("写入结果失败: " + st.error().message));
    }
}

}  // namespace

Result<uint64_t> run_multiprocess(const ModeInputs& in, const std::string& worker_path, const WorkerLimits& limits) {
    const auto start = Clock::now();
    Run run(in, worker_path, limits);
    run.init_frame = proto::frame(proto::encode(proto::TaskMessage(
        proto::Init{in.pipeline, in.params, in.trading_days, in.expected_result_length})));
    // The largest honest reply is a row of L values with its code; anything far beyond is garbage.
    run.max_reply = (uint64_t{1} << 20) + 4 * in.expected_result_length;

    auto [tx, rx] = make_channel<PendingTask>();
    for (const auto& t : in.tasks) tx.send(t);
    // Swapping in an empty Sender drops the last sender, so once the queued tasks are taken the
    // supervisors' recv no longer returns Ok.
    tx = Sender<PendingTask>();

    std::vector<int> cpus;
    if (in.bind_cores) cpus = allowed_cpus();

    // The writer starts first, so rows always have somewhere to go.
    std::optional<std::thread> writer;
    try {
        writer.emplace(write_rows, std::ref(run));
    } catch (const std::system_error& e) {
        return runtime_error(std::string("创建写入线程失败: ") + e.what());
    }
    std::optional<Error> start_error;
    std::vector<std::thread> supervisors;
    try {
        for (uint64_t i = 0; i < in.n_jobs; ++i) {
            std::optional<size_t> core;
            // core is an index into the allowed list, not a CPU number; with 3 allowed CPUs, slots
            // 0 to 4 get 0, 1, 2, 0, 1.
            if (!cpus.empty()) core = i % cpus.size();
            supervisors.emplace_back(Supervisor(i, core, run, rx));
        }
    } catch (const std::system_error& e) {
        start_error = runtime_error(std::string("创建 supervisor 线程失败: ") + e.what());
        // Supervisors already started see stop and leave their loops, so the joins below still
        // complete.
        run.stop = true;
    }
    // Each supervisor holds its own copy of the receiver, so the one here is no longer needed.
    rx = Receiver<PendingTask>();
    // Ctrl-C kills every live worker; the hook outlives this call, so it reaches the run only while
    // the run exists.
    struct HookTarget {
        std::mutex mu;
        Run* run = nullptr;
    };
    auto target = std::make_shared<HookTarget>();
    target->run = &run;
    if (in.interrupt)
        in.interrupt->on_set([target] {
            std::lock_guard<std::mutex> lk(target->mu);
            if (target->run) target->run->kill_all();
        });
    std::optional<factor_store_v5::ProgressMonitor> monitor;
    try {
        // The monitor reads completed, and reads durations under durations_mu, both shared with
        // the writer.
        monitor.emplace(run.completed, in.tasks.size(), start, in.batch_size, run.durations_mu, run.durations);
    } catch (const std::system_error&) {
        // progress lines are a convenience; the run goes on without them
    }
    // The order matters: all producers finish, then the queue is closed so the writer drains and
    // exits, then the monitor stops, and last the hook's pointer is cleared so a later Ctrl-C
    // never reaches a destroyed Run.
    for (auto& s : supervisors) s.join();
    run.rows.producers_done();
    writer->join();
    if (monitor) monitor->stop();
    {
        std::lock_guard<std::mutex> lk(target->mu);
        target->run = nullptr;
    }

    const uint64_t done = run.completed.load();
    const double secs = std::max(0.0, std::chrono::duration<double>(Clock::now() - start).count());
    const uint64_t failed = in.failures ? in.failures->count() : 0;
    if (!in.interrupted()) {
        // A run with failed tasks is not reported as a success.
        std::string head = failed ? "⚠️ [多进程] 完成 " : "✅ [多进程] 完成 ";
        if (failed) head += std::to_string(done) + " 任务（其中 " + std::to_string(failed) + " 个失败）";
        else head += std::to_string(done) + " 任务";
        std::printf("%s, 总用时 %.1fs, 平均速度 %.1f 任务/秒\n", head.c_str(), secs,
                    secs > 0 ? static_cast<double>(done) / secs : 0.0);
        std::fflush(stdout);
    }

    // Thread-start errors come first, then storage failures, then an interrupted run's partial
    // count; an uninterrupted run that did not complete every task is an error.
    if (start_error) return *start_error;
    if (run.failure) return *run.failure;
    if (in.interrupted()) return done;
    // With 1000 tasks and 990 done, the error names the give-up reason and 10 unfinished tasks.
    if (done < in.tasks.size())
        return io_error(run.gave_up.value_or("worker 进程全部退出") + "；" +
                        std::to_string(in.tasks.size() - done) + " 个任务未完成");
    return done;
}

}  // namespace qv::factor_pipeline
