/*
 * Run-setup helpers: file paths derived from the backup file, the open-file limit, the choice of a
 * Python interpreter, checks that the backup file can be written and appended to before any worker
 * starts, the environment handed to children, and wall-clock milliseconds. The functions are
 * independent and share no state beyond reading the process environment.
 */
#include "runner_support/services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "backup_store/format.hpp"
#include "backup_writer.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/text_format.hpp"

extern char** environ;

namespace qv::runner {

std::string too_many_workers_message() {
    return "n_jobs must be at most " + std::to_string(kMaxWorkers) + " (each worker runs its own Python interpreter)";
}

std::string debug_log_path(const std::string& backup_file) { return backup_file + ".log"; }
std::string control_file_path(const std::string& backup_file) { return backup_file + ".control"; }
std::string progress_log_path(const std::string& backup_file) { return backup_file + ".progress.jsonl"; }

// Sixteen descriptors per job, never below 65536, saturating on overflow. Examples: 10 jobs give
// 65536; 8192 jobs give 131072.
std::uint64_t fd_limit_target(std::uint64_t n_jobs) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t want = n_jobs > kMax / 16 ? kMax : n_jobs * 16;
    return want > 65536 ? want : 65536;
}

// Only the soft limit is raised, and never past the hard limit. A limit that is already high
// enough is left alone, and failures only warn, so the run goes on. Example: soft 1024, hard 4096
// and target 65536 raise the soft limit to 4096.
void ensure_fd_limit(std::uint64_t target) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        print_err("⚠️ 无法获取RLIMIT_NOFILE: " + errno_text(errno) + "\n");
        return;
    }
    std::uint64_t hard = rl.rlim_max;
    std::uint64_t want = target < hard ? target : hard;
    if (static_cast<std::uint64_t>(rl.rlim_cur) >= want) return;
    std::uint64_t old = rl.rlim_cur;
    rl.rlim_cur = static_cast<rlim_t>(want);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        print_err("⚠️ 提升RLIMIT_NOFILE失败: " + errno_text(errno) + "\n");
        return;
    }
    print_out("🔧 将RLIMIT_NOFILE从" + std::to_string(old) + "提升到" + std::to_string(want) + "\n");
}

namespace {

bool path_exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Values that are not valid UTF-8 are treated as unset, so such paths never reach the interpreter
// choice.
const char* utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return nullptr;
    if (!is_valid_utf8(v)) return nullptr;
    return v;
}

// Runs `which <name>` with its output discarded; true when it exits with status 0.
bool which_succeeds(const char* name) {
    // All three standard descriptors go to /dev/null so that which prints nothing; posix_spawnp
    // searches PATH for it.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("which"), const_cast<char*>(name), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "which", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    // waitpid is retried when a signal interrupts it; any other error counts as failure.
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// The first match wins: PYTHON_INTERPRETER if that path exists, then CONDA_PREFIX/bin/python, then
// VIRTUAL_ENV/bin/python, then the caller's interpreter path, then python3 if which finds it, and
// finally plain "python" with no check.
std::string detect_python_interpreter(const std::string& caller) {
    if (const char* v = utf8_env("PYTHON_INTERPRETER"); v && path_exists(v)) return v;
    if (const char* v = utf8_env("CONDA_PREFIX")) {
        std::string p = std::string(v) + "/bin/python";
        if (path_exists(p)) return p;
    }
    if (const char* v = utf8_env("VIRTUAL_ENV")) {
        std::string p = std::string(v) + "/bin/python";
        if (path_exists(p)) return p;
    }
    if (!caller.empty() && path_exists(caller)) return caller;
    if (which_succeeds("python3")) return "python3";
    return "python";
}

std::uint64_t effective_task_timeout(std::uint64_t task_timeout) {
    return task_timeout > kMaxTaskTimeout ? kMaxTaskTimeout : task_timeout;
}

std::uint64_t max_expected_result_length() { return backup_writer::kMaxFactorCount; }

Status check_expected_result_length(std::uint64_t n) {
    if (n <= max_expected_result_length()) return ok();
    return value_error("expected_result_length must be at most " + std::to_string(max_expected_result_length()) +
                       " (the factor values a backup row can hold), got " + std::to_string(n));
}

Status check_backup_writable(const std::string& backup_file) {
    // Opening without O_CREAT tests an existing file without creating one.
    int fd = ::open(backup_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return ok();
    }
    int err = errno;
    if (err != ENOENT) return io_error("备份文件不可写: " + backup_file + ": " + errno_text(err));
    // Missing: the writer creates it through a sibling in the same directory, so try exactly that.
    std::string dir = ".";
    // Examples: "out/run.bin" is probed in "out", "/run.bin" in "/", and "run.bin" in ".".
    if (auto slash = backup_file.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : backup_file.substr(0, slash);
    std::string probe = dir + "/.qv_write_probe_XXXXXX";
    std::vector<char> buf(probe.begin(), probe.end());
    buf.push_back('\0');
    // The probe gets a random name and is removed at once; it tests write permission on the
    // directory in the same way the writer will use it.
    int pfd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (pfd < 0) return io_error("备份文件不可写: " + backup_file + ": " + errno_text(errno));
    ::close(pfd);
    ::unlink(buf.data());
    return ok();
}

Status check_backup_appendable(const std::string& backup_file, std::uint64_t n) {
    namespace fmt = qv::backup_store;
    int fd = ::open(backup_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ok();  // missing: created by the first write; unwritable: check_backup_writable says so
    std::uint8_t hb[fmt::kHeaderSize];
    ssize_t got = ::pread(fd, hb, sizeof hb, 0);
    ::close(fd);
    // The writer replaces a file shorter than a header; a read error is left to the writer's own report.
    if (got < static_cast<ssize_t>(sizeof hb)) return ok();
    const std::string where = "备份文件 " + backup_file + ": ";
    if (!fmt::has_magic(hb, sizeof hb)) return value_error(where + "无效的备份文件：魔数不匹配，无法追加结果");
    const auto h = fmt::Header::parse(hb);
    // Only version 4 files can be appended to, and their factor count must equal
    // expected_result_length, so rows of different widths never share one file.
    if (h.version != 4)
        return value_error(where + "不支持的备份文件版本 " + std::to_string(h.version) + "，仅支持 v4 格式写入");
    if (h.factor_count != n)
        return value_error("Factor count mismatch: backup file " + backup_file + " has " + std::to_string(h.factor_count) +
                           " factors, expected_result_length is " + std::to_string(n));
    return ok();
}

// Copies the process environment. When single_threaded is set, each listed thread-count variable
// that is already set is dropped, and all of them are then appended with the value 1. The '=' test
// after the name keeps a longer name such as OMP_NUM_THREADS_X from matching. Example:
// OMP_NUM_THREADS=8 becomes OMP_NUM_THREADS=1.
std::vector<std::string> child_environment(bool single_threaded) {
    static const char* const kThreadVars[] = {"OMP_NUM_THREADS",        "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                              "NUMEXPR_NUM_THREADS",    "VECLIB_MAXIMUM_THREADS",
                                              "BLIS_NUM_THREADS",       "POLARS_MAX_THREADS",
                                              "QUELVAN_NUM_THREADS"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (single_threaded) {
            bool overridden = false;
            for (const char* v : kThreadVars) {
                std::size_t n = std::strlen(v);
                if (entry.size() > n && entry.compare(0, n, v) == 0 && entry[n] == '=') overridden = true;
            }
            if (overridden) continue;
        }
        env.push_back(std::move(entry));
    }
    if (single_threaded)
        for (const char* v : kThreadVars) env.push_back(std::string(v) + "=1");
    return env;
}

// Uses the wall clock, unlike the steady clock the runners use for waits, so the value can jump
// when the system time is changed.
std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv::runner
