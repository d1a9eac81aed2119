/*
 * Runs the pipeline's (date, code) tasks on n_jobs worker threads that all read from one channel,
 * and hands the resulting rows to the input's sink in batches. The main thread starts the workers,
 * sends every task, drops its sender and joins them. Each worker computes a row and pushes it onto
 * the shared buffer; whichever worker sees the buffer reach batch_size takes it and stores it.
 * Rows still buffered are stored by the main thread after the join. The first sink failure stops
 * the workers and is returned in place of the completed count.
 */
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "common/channel.hpp"
#include "factor_pipeline/modes.hpp"
#include "factor_pipeline/task_row.hpp"

namespace qv::factor_pipeline {

namespace {

// Each mutex guards the members that follow it: buffer_mu the row buffer, append_mu the sink
// calls, durations_mu the batch timings and failure_mu the first error. cpus is filled before any
// worker starts and is only read after that.
struct Shared {
    const ModeInputs& in;
    Receiver<PendingTask> tasks;
    std::mutex buffer_mu;
    std::vector<backup_reader::TaskResult> buffer;
    std::mutex append_mu;
    // Counts every task a worker took, including those whose computation failed; the run returns
    // this count.
    std::atomic<uint64_t> completed{0};
    std::mutex durations_mu;
    std::vector<double> durations;
    std::vector<int> cpus;
    std::atomic<bool> stop{false};
    std::mutex failure_mu;
    std::optional<Error> failure;

    // Appends one batch to the sink, one caller at a time, and skips an empty batch. On failure
    // only the first error message is kept, and stop is raised so no worker takes another task.
    void store(std::vector<backup_reader::TaskResult>&& rows) {
        if (rows.empty()) return;
        Status st = ok();
        {
            std::lock_guard<std::mutex> lk(append_mu);
            st = in.sink.append(rows);
        }
        if (!st.ok()) {
            std::lock_guard<std::mutex> lk(failure_mu);
            if (!failure) failure = io_error("写入结果失败: " + st.error().message);
            stop = true;
        }
    }
};

void run_worker_thread(size_t i, Shared& s) {
    // With core binding, worker i takes cpus[i % size]. With 10 workers over 4 allowed CPUs,
    // workers 0, 4 and 8 share the first CPU.
    if (!s.cpus.empty()) pin_this_thread(s.cpus[i % s.cpus.size()]);
    auto last_batch = std::chrono::steady_clock::now();
    const uint64_t L = s.in.expected_result_length;
    PendingTask task;
    // After Ctrl-C no new task starts; the ones in flight finish and their rows are stored.
    while (!s.stop.load() && !s.in.interrupted() && s.tasks.recv(task) == RecvStatus::Ok) {
        backup_reader::TaskResult row;
        row.date = task.first;
        row.code = task.second;
        std::string why;
        try {
            row.facs =
                compute_task_row(task.first, task.second, s.in.pipeline, s.in.params, s.in.trading_days, L, &why);
        } catch (const std::exception& e) {
            // One broken task must not cost the others their rows, nor leave the run waiting.
            std::fprintf(stderr, "⚠️ 任务 [%lld,%s] 计算失败: %s\n", static_cast<long long>(task.first),
                         task.second.c_str(), e.what());
            row.facs.clear();
            why = e.what();
        }
        // A failed task is reported through record_failure, but its row is still buffered, so each
        // task taken adds one row.
        if (!why.empty()) s.in.record_failure(task.first, task.second, why);
        fit_row(row.facs, L);
        size_t len;
        {
            std::lock_guard<std::mutex> lk(s.buffer_mu);
            s.buffer.push_back(std::move(row));
            len = s.buffer.size();
        }
        // The size is read under one lock and the buffer is taken under a second one. In between,
        // another worker may already have swapped the buffer out, so rows can be short or empty;
        // store ignores an empty batch.
        if (len >= s.in.batch_size) {
            std::vector<backup_reader::TaskResult> rows;
            {
                std::lock_guard<std::mutex> lk(s.buffer_mu);
                rows.swap(s.buffer);
                // The empty vector swapped in gets its capacity back, so the next batch does not
                // regrow from zero.
                s.buffer.reserve(s.in.batch_size);
            }
            s.store(std::move(rows));
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lk(s.durations_mu);
                // Records the seconds since this worker's previous flush, or since it started,
                // clamped at zero. The progress monitor reads the same vector under durations_mu.
                s.durations.push_back(std::max(0.0, std::chrono::duration<double>(now - last_batch).count()));
            }
            last_batch = now;
        }
        s.completed.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

Result<uint64_t> run_thread_mode(const ModeInputs& in, std::chrono::steady_clock::time_point start) {
    auto [tx, rx] = make_channel<PendingTask>();
    Shared s{in, std::move(rx)};
    // This first reservation is capped at 65,536 rows however large batch_size is; later swaps
    // reserve the full batch_size.
    s.buffer.reserve(std::min<uint64_t>(in.batch_size, 1 << 16));
    if (in.bind_cores) s.cpus = allowed_cpus();

    std::vector<std::thread> workers;
    workers.reserve(in.n_jobs);
    try {
        for (uint64_t i = 0; i < in.n_jobs; ++i) workers.emplace_back(run_worker_thread, i, std::ref(s));
    } catch (const std::system_error& e) {
        // Closing the sender lets the workers already started leave their recv loop, so the joins
        // below return before the error is reported.
        tx.close();
        for (auto& w : workers) w.join();
        return runtime_error(std::string("创建工作线程失败: ") + e.what());
    }
    {
        std::optional<factor_store_v5::ProgressMonitor> monitor;
        try {
            // The monitor shares the completed counter, the task total, batch_size and the timing
            // vector with its mutex, so it can print progress while the workers run.
            monitor.emplace(s.completed, in.tasks.size(), start, in.batch_size, s.durations_mu, s.durations);
        } catch (const std::system_error&) {
            // progress lines are a convenience; the run goes on without them
        }
        // Workers start taking tasks as soon as they are sent, so computing overlaps with the
        // sending.
        for (const auto& t : in.tasks) tx.send(t);
        tx = Sender<PendingTask>();  // closed once drained
        for (auto& w : workers) w.join();
        if (monitor) monitor->stop();  // the work is over: no waiting for the monitor's next wake-up
    }
    // Every worker has joined, so no lock is needed to take the last partial batch.
    std::vector<backup_reader::TaskResult> rest;
    rest.swap(s.buffer);
    s.store(std::move(rest));
    // A sink failure outranks the count: the run reports the error even though earlier batches
    // were stored.
    if (s.failure) return *s.failure;
    return s.completed.load();
}

}  // namespace qv::factor_pipeline
