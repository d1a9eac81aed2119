/*
 * Runs (date, code) tasks over n_jobs worker threads. Each worker owns one child interpreter at a
 * time, writes it framed task bodies on stdin and waits for one acknowledgement line per task from
 * its stdout. All workers share a SimpleRun holding the task queue, a count of unresolved tasks,
 * the failure log and the list of live children. The queue sender is kept there so a task can be
 * queued again, and the worker that resolves the last task closes the queue. Each acknowledged
 * task sends a ping on a done channel, which run_simple counts for progress before joining the
 * workers and printing a summary. Tasks whose child died are retried, and failed or dead starts
 * are retried a bounded number of times.
 */
#include "simple_parallel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/channel.hpp"
#include "common/timestamp.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/protocol.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/script_file.hpp"
#include "runner_support/services.hpp"
#include "runner_support/text_format.hpp"
#include "runner_support/worker_scripts.hpp"

namespace qv::simple_parallel {

using runner::print_err;
using runner::print_out;

namespace {

// The in-flight task of a child that died after starting is given up once its attempt count
// reaches this value. The count goes 0→1 and 1→2 with a requeue each time, and on 2→3 the task is
// given up.
constexpr std::uint32_t kMaxTaskAttempts = 3;
// Consecutive spawn failures that stop a worker. The count resets on a successful spawn.
constexpr int kMaxStartFailures = 3;
// Consecutive children that fail before printing kStartMarker. On reaching this value the worker
// stops.
constexpr int kMaxDeadStarts = 3;
// StderrForwarder watches the child's stderr for this text. A child that fails before it appears
// counts as never started, not as killed by its task.
constexpr const char* kStartMarker = "🚀 Simple worker started";
// The acknowledgement of a task whose function raised, followed by the reason.
constexpr const char* kFailedAck = "FAILED ";

std::string ts() { return local_timestamp(); }

// The one log file shared by all workers. The mutex keeps lines from different worker threads from
// interleaving.
class SimpleLogger {
public:
    static Result<std::shared_ptr<SimpleLogger>> open(const std::string& path) {
        // The file is truncated on each run. O_CLOEXEC keeps this descriptor out of the spawned
        // children.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return io_error(runner::errno_text(errno));
        auto logger = std::make_shared<SimpleLogger>();
        logger->fd_ = runner::UniqueFd(fd);
        return logger;
    }

    void log_error(std::uint64_t worker, const std::string& category, const std::string& message) {
        // The line is built outside the lock, and the write result is ignored, so logging never
        // fails a task.
        std::string line = ts() + " [Worker " + std::to_string(worker) + "] [" + category + "] " + message + "\n";
        std::lock_guard<std::mutex> lk(mu_);
        (void)runner::write_all(fd_.get(), line.data(), line.size());
    }

private:
    runner::UniqueFd fd_;
    std::mutex mu_;
};

// When error is true, text holds the reason the stdout stream could not be read, not a line from
// the child.
struct AckLine {
    bool error = false;
    std::string text;
};

// State shared by run_simple and every worker, which all hold references to it. It lives until
// run_simple has joined the workers.
struct SimpleRun {
    std::string python_code;
    std::string interpreter;
    std::vector<std::string> env;
    std::uint64_t ack_timeout = 1800;
    std::shared_ptr<SimpleLogger> log;

    Sender<SimpleTask> task_tx;  // kept so that a task whose child died can run again
    Receiver<SimpleTask> task_rx;
    // Tasks neither acknowledged nor given up. It starts at the task count and drops by one in
    // each resolve call.
    std::atomic<std::uint64_t> unresolved{0};
    runner::FailureLog failures;
    std::atomic<bool> interrupted{false};
    std::mutex children_mu;
    std::vector<std::shared_ptr<runner::ChildProcess>> children;  // the live children, for Ctrl-C

    // The interrupted flag is checked under the same mutex that interrupt takes. A child spawned
    // while an interrupt is under way is therefore killed either by interrupt's loop or by this
    // check.
    void track(const std::shared_ptr<runner::ChildProcess>& c) {
        std::lock_guard<std::mutex> lk(children_mu);
        children.push_back(c);
        if (interrupted.load()) c->send_signal(SIGKILL);
    }
    void untrack(const runner::ChildProcess* c) {
        std::lock_guard<std::mutex> lk(children_mu);
        std::erase_if(children, [c](const auto& p) { return p.get() == c; });
    }
    // Ctrl-C: nothing more is handed out and every child dies now; the workers then end.
    void interrupt() {
        interrupted.store(true);
        task_tx.close();
        std::lock_guard<std::mutex> lk(children_mu);
        for (auto& c : children) c->send_signal(SIGKILL);
    }

    // A task is resolved once: acknowledged, or given up with its reason. When none is left, the queue
    // closes and the workers stop their children.
    void resolve(std::optional<std::string> failure = std::nullopt) {
        if (failure) failures.record(*failure);
        // fetch_sub returns the prior value, so 1 means this call resolved the last task.
        if (unresolved.fetch_sub(1) == 1) task_tx.close();
    }
};

// Reads the child's acknowledgement lines into a channel; ends at the end of the stream or at the
// first line that cannot be read.
void read_ack_lines(runner::UniqueFd fd, Sender<AckLine> tx) {
    runner::LineReader reader(fd.get());
    std::string line;
    int err = 0;
    for (;;) {
        auto st = reader.next(line, true, &err);
        if (st == runner::ReadOutcome::Eof) return;
        if (st == runner::ReadOutcome::Error) {
            // A read error becomes an error AckLine. The worker then treats the child as failed,
            // not as having acknowledged the task.
            tx.send(AckLine{true, runner::errno_text(err)});
            return;
        }
        if (!runner::is_valid_utf8(line)) {
            tx.send(AckLine{true, "stream did not contain valid UTF-8"});
            return;
        }
        // A failed send ends the reader.
        if (!tx.send(AckLine{false, line})) return;
    }
}

// Strips ASCII whitespace from both ends, so " DONE\r\n" becomes "DONE". A line of only whitespace
// gives "".
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// One worker thread. It spawns a child, serves tasks to it until the child ends or the queue
// stops, and repeats. carried_ holds a task that must go to the next child.
class Worker {
public:
    Worker(SimpleRun& run, std::uint64_t id, Receiver<SimpleTask> rx, Sender<char> done)
        : run_(run), id_(id), rx_(std::move(rx)), done_(std::move(done)) {}

    void run() {
        for (;;) {
            // A script per child: each child removes its own once it has read it.
            auto script = runner::ScriptFile::create("simple_worker_" + std::to_string(id_) + "_",
                                                     runner::simple_worker_script());
            if (!script) {
                log("SCRIPT_CREATE", "创建脚本失败: " + script.error().message);
                break;
            }
            script_ = std::move(script).value();
            // The child gets the script path and this process's pid as arguments.
            auto child = runner::ChildProcess::spawn(run_.interpreter, {script_.path(), std::to_string(::getpid())},
                                                     run_.env);
            if (!child) {
                log("PROCESS_START", "启动Python进程失败: " + child.error().message);
                // The back-off grows linearly: 200 ms after the first failure, 400 ms after the
                // second, and the third consecutive failure ends the worker.
                if (++start_failures_ >= kMaxStartFailures) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200 * start_failures_));
                continue;
            }
            start_failures_ = 0;
            child_ = std::move(child).value();
            run_.track(child_);
            // The child is tracked only while it is being served, so interrupt kills just the live
            // ones.
            bool again = serve_child();
            run_.untrack(child_.get());
            child_.reset();
            if (!again || run_.interrupted.load()) break;
        }
        // A task this worker could not run goes to the others.
        if (carried_) (void)run_.task_tx.send(std::move(*carried_));
    }

private:
    void log(const std::string& category, const std::string& message) { run_.log->log_error(id_, category, message); }

    // True when the worker starts a new child.
    bool serve_child() {
        auto [line_tx, line_rx] = make_channel<AckLine>();
        // The reader thread owns the child's stdout and turns it into a channel. This lets the
        // worker wait for an acknowledgement with a timeout.
        std::thread reader([fd = std::move(child_->stdout_fd()), tx = std::move(line_tx)]() mutable {
            runner::block_sigpipe_in_this_thread();
            read_ack_lines(std::move(fd), std::move(tx));
        });
        // If serve_child leaves early with the reader still joinable, killing the child ends its
        // stdout so the reader reaches end of stream and the join returns. On the normal path the
        // join below runs first and this does nothing.
        struct ReaderJoin {
            std::thread& t;
            runner::ChildProcess& c;
            ~ReaderJoin() {
                if (t.joinable()) {
                    c.send_signal(SIGKILL);
                    t.join();
                }
            }
        } reader_guard{reader, *child_};
        auto sink = [log = run_.log, id = id_](const std::string& line) { log->log_error(id, "PYTHON_STDERR", line); };
        runner::StderrForwarder forwarder(child_, sink, kStartMarker);

        std::optional<SimpleTask> in_flight;
        bool child_failed = false, restart = false;
        // A timeout over about 100 years means waiting without a deadline. This also keeps values
        // beyond the int64 range away from the static_cast below.
        const bool no_limit = run_.ack_timeout > 100ull * 365 * 24 * 3600;
        for (;;) {
            SimpleTask task;
            // A task carried over from a child that never started goes to this child first, before
            // anything new is taken from the queue.
            if (carried_) {
                task = std::move(*carried_);
                carried_.reset();
            } else if (rx_.recv(task) != RecvStatus::Ok) {
                break;
            }
            auto body = runner::encode_simple_task(run_.python_code, task.date, task.code);
            // A task that cannot be encoded is given up at once and never retried.
            if (!body) {
                log("SERIALIZE", "任务(date=" + task.date + ", code=" + task.code + ")序列化失败: " + body.error().message);
                run_.resolve("任务序列化失败: " + body.error().message);
                continue;
            }
            // in_flight marks a task that was sent but not yet acknowledged. Whatever ends the
            // loop while it is set decides below whether the task is retried.
            in_flight = task;
            auto w = runner::write_frame(child_->stdin_fd().get(), *body);
            if (w.status != runner::FrameIo::Ok) {
                log("COMMUNICATION", w.status == runner::FrameIo::LengthFailed ? "写入任务长度失败" : "写入任务数据失败");
                child_failed = restart = true;
                break;
            }
            AckLine ack;
            auto st = no_limit ? line_rx.recv(ack)
                               : line_rx.recv_for(ack, std::chrono::seconds(static_cast<std::int64_t>(run_.ack_timeout)));
            // Every readable line resolves the task, even an unexpected one. Only DONE and FAILED
            // lines ping done_, so a protocol line is resolved as failed but does not advance the
            // progress count.
            if (st == RecvStatus::Ok && !ack.error) {
                in_flight.reset();
                const std::string line = trim(ack.text);
                if (line == "DONE") {
                    // A ping of 0 means success and 1 means the child reported a failure.
                    // run_simple counts only 0 as succeeded.
                    done_.send(0);
                    run_.resolve();
                } else if (line.rfind(kFailedAck, 0) == 0) {
                    // The function raised (or could not be loaded): the child says why.
                    done_.send(1);
                    // The reason recorded is the text after the prefix: "FAILED ZeroDivisionError"
                    // records "ZeroDivisionError".
                    run_.resolve(line.substr(std::string_view(kFailedAck).size()));
                } else {
                    log("PROTOCOL", "收到异常确认信号: " + quoted(ack.text));
                    run_.resolve("收到异常确认信号: " + quoted(ack.text));
                }
                continue;
            }
            // A timed-out task is resolved as failed and not retried. The child is killed and
            // replaced, and because child_failed stays false this is not counted as a dead start.
            if (st == RecvStatus::Timeout) {
                log("TIMEOUT", "等待确认信号超时: " + std::to_string(run_.ack_timeout) + " 秒");
                child_->send_signal(SIGKILL);
                log("TASK_FAILED", "任务超时，已放弃: date=" + task.date + ", code=" + task.code);
                in_flight.reset();
                run_.resolve("等待确认信号超时: " + std::to_string(run_.ack_timeout) + " 秒");
                restart = true;
                break;
            }
            // Reached when the line could not be read (an error AckLine) or the channel closed
            // because the reader hit the end of the stream.
            log("COMMUNICATION", st == RecvStatus::Ok ? "读取确认信号失败" : "stdout 通道提前关闭");
            child_failed = restart = true;
            break;
        }

        // The child must be stopped before the reader is joined, since the reader only ends when
        // stdout closes. The forwarder finishes last, so marker_seen and last_line are final when
        // read below.
        runner::stop_child(*child_, true);
        reader.join();
        forwarder.finish();

        // Only a communication failure counts here. A timeout or a closed queue is never a dead
        // start, even without the marker.
        const bool never_started = child_failed && !forwarder.watch().marker_seen;
        if (run_.interrupted.load()) in_flight.reset();  // an interrupted run leaves the task as it is
        if (in_flight) {
            // A carried task keeps its attempt count, because a child that never started is not
            // blamed on the task.
            if (never_started) {
                carried_ = std::move(in_flight);
            } else if (++in_flight->attempts >= kMaxTaskAttempts) {
                log("TASK_FAILED", "任务连续" + std::to_string(in_flight->attempts) + "次导致子进程退出，已放弃: date=" +
                                       in_flight->date + ", code=" + in_flight->code);
                run_.resolve("子进程在任务中连续" + std::to_string(in_flight->attempts) + "次退出");
            } else {
                (void)run_.task_tx.send(std::move(*in_flight));  // run again, here or by another worker
            }
        }
        // After three consecutive dead starts the worker stops. run then hands any carried task
        // back to the queue for the other workers.
        if (never_started) {
            if (++dead_starts_ >= kMaxDeadStarts) {
                std::string why = forwarder.watch().last_line;
                log("PROCESS_START", "Python子进程启动后立即退出: " + (why.empty() ? std::string("无输出") : why));
                return false;
            }
        } else {
            dead_starts_ = 0;
        }
        // restart is false only when the loop ended because the queue gave no task.
        return restart;
    }

    SimpleRun& run_;
    std::uint64_t id_;
    Receiver<SimpleTask> rx_;
    Sender<char> done_;
    runner::ScriptFile script_;
    std::shared_ptr<runner::ChildProcess> child_;
    // A task sent to a child that died before its start marker. It is resent to the next child
    // without counting an attempt.
    std::optional<SimpleTask> carried_;
    int start_failures_ = 0;
    int dead_starts_ = 0;
};

}  // namespace

std::uint64_t ack_timeout_seconds(const char* v) {
    constexpr std::uint64_t kDefault = 1800;
    if (!v) return kDefault;
    std::string s(v);
    if (!runner::is_valid_utf8(s)) return kDefault;
    // One leading "+" is skipped. A lone "+" or an empty value gives the default.
    std::size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
    if (i == s.size()) return kDefault;
    std::uint64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return kDefault;
        std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
        // Checks that n * 10 + d stays within uint64, so "18446744073709551616" falls back to
        // 1800.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
        n = n * 10 + d;
    }
    // "0" also gives the default.
    return n == 0 ? kDefault : n;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::chrono::steady_clock::time_point announce(std::size_t task_count) {
    // The start instant is taken before the total line is printed, and the caller passes it on to
    // run_simple for the final duration.
    auto start = std::chrono::steady_clock::now();
    print_out(ts() + " 📋 总任务数: " + std::to_string(task_count) + "\n");
    return start;
}

Status run_simple(std::vector<SimpleTask> tasks, std::uint64_t n_jobs, const std::string& python_code,
                  const std::string& log_path, std::chrono::steady_clock::time_point start,
                  const std::string& caller_interpreter, const std::function<bool()>& interrupted,
                  bool& was_interrupted) {
    was_interrupted = false;
    // The worker limit is checked before the log file or any thread is created.
    if (n_jobs > runner::kMaxWorkers) return value_error(runner::too_many_workers_message());
    auto run = std::make_unique<SimpleRun>();
    run->python_code = python_code;
    run->interpreter = runner::detect_python_interpreter(caller_interpreter);
    run->env = runner::child_environment(true);
    run->ack_timeout = ack_timeout_seconds(std::getenv("SIMPLE_WORKER_TASK_TIMEOUT_SECS"));
    auto log = SimpleLogger::open(log_path);
    if (!log) return io_error("创建日志文件失败 " + log_path + ": " + log.error().message);
    run->log = std::move(log).value();

    const std::uint64_t total = tasks.size();
    auto [task_tx, task_rx] = make_channel<SimpleTask>();
    run->task_tx = task_tx;
    run->task_rx = task_rx;
    task_tx.release();
    task_rx.release();
    run->unresolved = total;
    for (auto& t : tasks)
        if (!run->task_tx.send(std::move(t))) return runtime_error("Failed to send task: sending on a closed channel");
    // With no tasks no resolve call would ever close the queue, so it is closed here and each
    // worker ends at its first recv.
    if (total == 0) run->task_tx.close();

    auto [done_tx, done_rx] = make_channel<char>();
    print_out(ts() + " 🚀 启动 " + std::to_string(n_jobs) + " 个worker处理任务\n");
    std::vector<runner::GuardedThread> workers;
    std::optional<Error> start_error;
    for (std::uint64_t id = 0; id < n_jobs; ++id) {
        // Each worker gets its own copies of the task receiver and the done sender.
        auto t = runner::start_guarded([r = run.get(), id, rx = run->task_rx, tx = done_tx]() mutable {
            Worker(*r, id, std::move(rx), std::move(tx)).run();
        });
        // When a thread fails to start, no more are started. The workers already running still
        // work through the queue, and the error is returned only after they are joined.
        if (!t) {
            start_error = t.error();
            break;
        }
        workers.push_back(std::move(t).value());
    }
    // Releasing this thread's done sender leaves only the workers' copies, so the recv loop below
    // ends once every worker has finished.
    done_tx.release();

    std::uint64_t completed = 0, succeeded = 0;
    // On an interrupt the callback kills every child and closes the queue, so the loop and the
    // join still end.
    was_interrupted = runner::run_watching_interrupts(
        [&] {
            char ping;
            while (done_rx.recv(ping) == RecvStatus::Ok) {
                ++completed;
                if (ping == 0) ++succeeded;
                runner::print_progress(ts() + " 📊 已完成 " + std::to_string(completed) + "/" + std::to_string(total) +
                                       " 个任务");
            }
            print_out(ts() + " ⏳ 等待所有worker完成...\n");
            runner::join_workers(std::move(workers));
        },
        interrupted, [r = run.get()] { r->interrupt(); });
    if (was_interrupted) {
        print_err(ts() + " ⛔ 运行被中断：已完成 " + std::to_string(completed) + "/" + std::to_string(total) + " 个任务\n");
        // An interrupted run returns ok; the caller raises the pending Python exception.
        return ok();
    }
    if (start_error) {
        run->task_tx.close();
        return *start_error;
    }

    const std::string took = runner::format_duration(std::chrono::steady_clock::now() - start);
    const std::uint64_t failed = run->failures.count();
    // Tasks neither succeeded nor recorded as failed, such as tasks left queued when every worker
    // gave up. With total 10, succeeded 6 and failed 2, not_run is 2. std::min keeps the
    // subtraction from wrapping.
    const std::uint64_t not_run = total - std::min(total, succeeded + failed);
    run->failures.print_summary("任务", "");
    if (failed == 0 && not_run == 0) {
        print_out(ts() + " ✅ 任务完成！共处理 " + std::to_string(completed) + " 个任务，耗时: " + took + "\n");
    } else {
        std::string text = ts() + " ⚠️ 任务结束，但并非全部成功：共处理 " + std::to_string(succeeded) + " 个任务，失败 " +
                           std::to_string(failed) + " 个，未执行 " + std::to_string(not_run) + " 个，耗时: " + took +
                           "（详见日志 " + log_path + "）\n";
        // A partial result is printed to both stdout and stderr.
        print_out(text);
        print_err(text);
    }
    return ok();
}

}  // namespace qv::simple_parallel
