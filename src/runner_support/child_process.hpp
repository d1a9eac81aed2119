// Child processes of the runners: spawning with piped standard streams, raw pipe I/O, and a process
// handle through which every signal and wait goes. Once the handle has reaped its child it never
// signals that process id again, so a reused id can never be hit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::runner {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// The system's text for an errno value.
std::string errno_text(int err);

// Writes every byte, resuming after interruptions; the error is the system's text.
Status write_all(int fd, const void* data, std::size_t len);

enum class ReadOutcome { Ok, Eof, Error };

// Reads exactly `len` bytes. Eof when the stream ends first; `err` receives errno on Error.
ReadOutcome read_exact(int fd, void* data, std::size_t len, int* err);

// Splits a pipe into lines through an 8 KiB buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Once the steady-clock time (nanoseconds) stored here is passed, a stream that has gone quiet is
    // treated as ended. 0 means no limit.
    void set_give_up(const std::atomic<std::int64_t>* at) { give_up_at_ = at; }
    // Ok with the next line (its line feed kept when `keep_newline`; the last line may lack one),
    // Eof at the end of the stream, Error on a read error (`err` set).
    ReadOutcome next(std::string& line, bool keep_newline, int* err);

private:
    int fd_;
    std::vector<char> buf_ = std::vector<char>(8192);
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    const std::atomic<std::int64_t>* give_up_at_ = nullptr;
};

bool is_valid_utf8(const std::string& s);

// Blocks SIGPIPE for the calling thread, so writes to a vanished child fail with EPIPE instead of
// killing the host. Threads started afterwards inherit the mask.
void block_sigpipe_in_this_thread();

class ChildProcess {
public:
    // Starts `program` (searched on PATH when it has no '/') with `args` and the environment `env`
    // ("NAME=value" strings). Standard input, output and error are pipes to the host; nothing else is
    // inherited. The error is the system's text of why the start failed. With `share_stderr` the child
    // writes to the host's own standard error instead of a pipe.
    static Result<std::shared_ptr<ChildProcess>> spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env,
                                                       bool share_stderr = false);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that was never reaped is killed and reaped here, so none is left behind.
    ~ChildProcess();

    std::uint32_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return in_; }
    UniqueFd& stdout_fd() { return out_; }
    UniqueFd& stderr_fd() { return err_; }

    enum class SignalResult { Sent, Gone, Failed };
    // Gone when the child has already been reaped or the kernel reports no such process.
    SignalResult send_signal(int sig, int* err = nullptr);

    // Non-blocking: reaps the child if it has exited; true once it is reaped.
    bool try_reap();
    // Whether the child has exited (reaped or not), without reaping it.
    bool has_exited();
    // Blocks until the child has exited, then reaps it.
    void wait();
    // Whether the process still exists: a child that exited but was not reaped still counts.
    bool exists();
    bool reaped();
    // Exit status as waitpid reports it; meaningful once reaped.
    int raw_status();

private:
    ChildProcess() = default;
    bool reap_locked(bool block);

    std::uint32_t pid_ = 0;
    UniqueFd in_, out_, err_;
    std::mutex mu_;
    bool reaped_ = false;
    int status_ = 0;
};

// SIGTERM, up to 2 seconds of 50 ms polls for the exit, then SIGKILL and a short reap; every step goes
// through the handle.
void terminate_process(ChildProcess& child);

// Up to 10 non-blocking reap attempts 50 ms apart.
void reap_process(ChildProcess& child);

}  // namespace qv::runner
