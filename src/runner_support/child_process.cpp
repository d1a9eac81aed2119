/*
 * Wraps POSIX process and pipe handling for running a program as a child. UniqueFd owns
 * descriptors, write_all and read_exact loop over partial transfers and EINTR, and LineReader
 * splits a pipe into lines with an optional deadline. ChildProcess::spawn starts the program with
 * pipes for stdin, stdout and, unless shared, stderr, and keeps the host's ends. Every kill and
 * reap goes through mu_ and the reaped_ flag, so once the child is reaped no signal targets its
 * id, which the kernel may then reuse. terminate_process escalates from SIGTERM to SIGKILL, and
 * reap_process polls for a bounded time.
 */
#include "runner_support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qv::runner {

// Closes the descriptor held so far before taking o's, and leaves o at -1 so only one owner closes
// it; the self check keeps a self-move from closing its own descriptor.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Error text followed by the numeric code, as used in io_error messages.
std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

// Writes may be partial, so it advances and retries until len bytes are written; EINTR retries,
// and any other error is returned with its text.
Status write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno_text(errno));
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return ok();
}

// A zero-byte read means end of file; the result is then Eof whether or not some bytes arrived
// before it.
ReadOutcome read_exact(int fd, void* data, std::size_t len, int* err) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::read(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return ReadOutcome::Error;
        }
        if (n == 0) return ReadOutcome::Eof;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return ReadOutcome::Ok;
}

// buf_[begin_, end_) holds bytes read but not yet returned. A newline there ends the line;
// otherwise the remainder moves into line, the buffer empties and a refill is read, so one line
// can span several reads. A final line without a newline returns Ok, and the next call returns
// Eof.
ReadOutcome LineReader::next(std::string& line, bool keep_newline, int* err) {
    line.clear();
    for (;;) {
        for (std::size_t i = begin_; i < end_; ++i) {
            if (buf_[i] == '\n') {
                line.append(buf_.data() + begin_, keep_newline ? i + 1 - begin_ : i - begin_);
                begin_ = i + 1;
                return ReadOutcome::Ok;
            }
        }
        line.append(buf_.data() + begin_, end_ - begin_);
        begin_ = end_ = 0;
        if (eof_) return line.empty() ? ReadOutcome::Eof : ReadOutcome::Ok;
        // With a deadline source set, each read is preceded by a 100 ms poll, so the deadline is
        // rechecked at least that often while the pipe is silent.
        if (give_up_at_) {
            struct pollfd pfd{fd_, POLLIN, 0};
            int pr = ::poll(&pfd, 1, 100);
            if (pr < 0 && errno != EINTR) {
                if (err) *err = errno;
                return ReadOutcome::Error;
            }
            if (pr <= 0) {
                std::int64_t at = give_up_at_->load();
                // The deadline is a steady_clock tick count, and 0 means none yet. Once it is
                // reached the reader behaves as at end of file, returning any partial line first.
                if (at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= at) {
                    eof_ = true;
                    if (line.empty()) return ReadOutcome::Eof;
                    return ReadOutcome::Ok;
                }
                continue;
            }
        }
        // After a poll that reported input, this read does not block.
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return ReadOutcome::Error;
        }
        if (n == 0) {
            eof_ = true;
            if (line.empty()) return ReadOutcome::Eof;
            return ReadOutcome::Ok;
        }
        end_ = static_cast<std::size_t>(n);
    }
}

// Takes each sequence's length from its lead byte and checks that every continuation byte has the
// form 10xxxxxx; a stray continuation byte or a lead byte of 0xF8 or above is rejected. Example:
// C0 80 decodes to 0 with length 2 and is rejected as overlong.
bool is_valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// With SIGPIPE blocked, writing to a pipe whose reader has gone fails with EPIPE in write_all
// instead of ending the process; only the calling thread is affected.
void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

struct Pipe {
    UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of other spawned programs; dup2 onto 0, 1 and 2 clears the
    // flag on the child's copies only.
    if (::pipe2(fds, O_CLOEXEC) != 0) return io_error(errno_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env,
                                                          bool share_stderr) {
    QV_ASSIGN_OR_RETURN(Pipe in, make_pipe());
    QV_ASSIGN_OR_RETURN(Pipe out, make_pipe());
    // With share_stderr, err stays empty: the child inherits the host's stderr, and err_ holds no
    // descriptor.
    Pipe err;
    if (!share_stderr) {
        QV_ASSIGN_OR_RETURN(err, make_pipe());
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.read_end.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out.write_end.get(), 1);
    if (!share_stderr) posix_spawn_file_actions_adddup2(&fa, err.write_end.get(), 2);

    // The child starts with no blocked signals and the default SIGPIPE and SIGINT actions, whatever
    // the host thread uses.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group: a terminal's Ctrl-C reaches the host only, which then stops its children
    // itself after storing what they returned.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number directly rather than through errno, hence
    // errno_text(rc).
    int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return io_error(errno_text(rc));

    // The child's ends of the pipes close when the Pipe locals go out of scope. The host's reads
    // then see end of file once the child closes its output, and closing in_ gives the child end
    // of file on stdin.
    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = static_cast<std::uint32_t>(pid);
    child->in_ = std::move(in.write_end);
    child->out_ = std::move(out.read_end);
    child->err_ = std::move(err.read_end);
    return child;
}

// Closing stdin first lets a child waiting on input see end of file. An unreaped child is then
// killed under the lock and waited for, so destruction blocks until it is reaped.
ChildProcess::~ChildProcess() {
    in_.reset();
    bool done;
    {
        std::lock_guard<std::mutex> lk(mu_);
        done = reaped_;
        if (!done) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }
    if (!done) wait();
}

ChildProcess::SignalResult ChildProcess::send_signal(int sig, int* err) {
    std::lock_guard<std::mutex> lk(mu_);
    // After reaping, the id may belong to another process, so no signal is sent; ESRCH also counts
    // as gone.
    if (reaped_) return SignalResult::Gone;
    if (::kill(static_cast<pid_t>(pid_), sig) == 0) return SignalResult::Sent;
    int e = errno;
    if (err) *err = e;
    return e == ESRCH ? SignalResult::Gone : SignalResult::Failed;
}

// The caller holds mu_. On success the wait status is stored; 0 from waitpid means WNOHANG found
// the child still running.
bool ChildProcess::reap_locked(bool block) {
    if (reaped_) return true;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, block ? 0 : WNOHANG);
        if (r == static_cast<pid_t>(pid_)) {
            status_ = st;
            reaped_ = true;
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD: the host ignores SIGCHLD and the kernel reaped it already.
        if (errno == ECHILD) reaped_ = true;
        return reaped_;
    }
}

bool ChildProcess::try_reap() {
    std::lock_guard<std::mutex> lk(mu_);
    return reap_locked(false);
}

// Peeks with WNOWAIT so the child stays a zombie and its status remains for a later reap. info is
// zeroed first so that si_pid reads 0 when no exit is pending, and ECHILD counts as exited.
bool ChildProcess::has_exited() {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    for (;;) {
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) return info.si_pid == static_cast<pid_t>(pid_);
        if (errno == EINTR) continue;
        return errno == ECHILD;
    }
}

void ChildProcess::wait() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (reaped_) return;
    }
    // Wait for the exit without reaping and without the lock, so that signals sent meanwhile still
    // reach this child (its zombie keeps the id reserved); then reap under the lock.
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        // Any error other than EINTR also ends the wait and falls through to the blocking reap.
        if (r == 0 || errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    reap_locked(true);
}

// Checks for the child's /proc entry; a zombie still has one, so this stays true between exit and
// reap.
bool ChildProcess::exists() {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return false;
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid_);
    return ::stat(path.c_str(), &st) == 0;
}

bool ChildProcess::reaped() {
    std::lock_guard<std::mutex> lk(mu_);
    return reaped_;
}

// The waitpid status word, meaningful only once reaped is true; a reap ended by ECHILD leaves it
// unchanged.
int ChildProcess::raw_status() {
    std::lock_guard<std::mutex> lk(mu_);
    return status_;
}

// Up to ten non-blocking attempts 50 ms apart, about half a second; it returns even if the child
// has not been reaped.
void reap_process(ChildProcess& child) {
    for (int i = 0; i < 10; ++i) {
        if (child.try_reap()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// SIGKILL follows when SIGTERM was not delivered or the child is still unreaped after two seconds;
// for a child already gone, send_signal returns Gone without calling kill.
void terminate_process(ChildProcess& child) {
    if (child.send_signal(SIGTERM) == ChildProcess::SignalResult::Sent) {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            if (child.try_reap()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    child.send_signal(SIGKILL);
    reap_process(child);
}

}  // namespace qv::runner
