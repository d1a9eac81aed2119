/*
 * POSIX file helpers for the backup store: owning wrappers for descriptors and read-only mappings,
 * loops that read or write whole ranges despite EINTR and short transfers, and replacement of a
 * file through a temporary sibling. A writer calls remove_stale_temps, then TempSibling::create,
 * writes through fd(), and finally calls commit, which closes the descriptor and renames the
 * sibling over the target. A TempSibling destroyed before a successful commit unlinks its file.
 * Errors are returned as errno values with 0 for success, which sys_text turns into messages.
 */
#include "backup_store/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>
#include <fstream>
#include <new>

#include "common/replace_target.hpp"

namespace qv::backup_store {

std::string sys_text(int err)
{
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf, so its return value is
    // used rather than buf.
    const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
    return std::string(s) + " (os error " + std::to_string(err) + ")";
}

// Closes its own descriptor before taking o's, and empties o so that only one owner closes it.
Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release()
{
    int f = fd_;
    fd_ = -1;
    return f;
}

Fd open_fd(const std::string& path, int flags, int& err, mode_t mode)
{
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of child processes; an open interrupted by a signal
        // is retried.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    err = fd < 0 ? errno : 0;
    return Fd(fd);
}

Fd open_regular_read(const std::string& path, int& err)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The kind is then checked on
    // the open descriptor: a directory gives EISDIR and any other non-regular kind gives EINVAL.
    Fd fd = open_fd(path, O_RDONLY | O_NONBLOCK, err);
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return Fd();
    }
    return fd;
}

std::optional<struct stat> stat_path(const std::string& path, int* err)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    return st;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept
{
    if (this != &o) {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

Mapping::~Mapping()
{
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

int Mapping::map(int fd, size_t size, Mapping& out, bool sequential)
{
    out = Mapping();
    // mmap refuses a zero length, so an empty file gives an empty mapping and success.
    if (size == 0) return 0;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return errno;
    // The advice is only a hint, and its failure is ignored.
    if (sequential) (void)::madvise(p, size, MADV_SEQUENTIAL);
    out.data_ = static_cast<const uint8_t*>(p);
    out.size_ = size;
    return 0;
}

std::optional<ByteBuffer> ByteBuffer::allocate(size_t size)
{
    ByteBuffer b;
    // A zero size allocates nothing and leaves the data null. A failed allocation gives nullopt
    // instead of throwing.
    if (size) {
        b.data_.reset(new (std::nothrow) uint8_t[size]);
        if (!b.data_) return std::nullopt;
    }
    b.size_ = size;
    return b;
}

std::optional<std::string> read_whole_file(const std::string& path, int& err, char& stage)
{
    // stage tells the caller which step failed: 'o' for opening, 'r' for everything after it.
    stage = 'o';
    Fd fd = open_regular_read(path, err);
    if (!fd) return std::nullopt;
    stage = 'r';
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    try {
        out.resize(cap);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
        return std::nullopt;
    }
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            // the file may have grown since fstat; keep reading until end of file
            char probe[4096];
            ssize_t r = ::read(fd.get(), probe, sizeof probe);
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return std::nullopt;
            }
            if (r == 0) break;
            out.append(probe, static_cast<size_t>(r));
            got = out.size();
            continue;
        }
        ssize_t r = ::read(fd.get(), out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return std::nullopt;
        }
        // A file that shrank since fstat is cut to the bytes actually read.
        if (r == 0) {
            out.resize(got);
            break;
        }
        got += static_cast<size_t>(r);
    }
    err = 0;
    return out;
}

int pwrite_all(int fd, const void* data, size_t len, uint64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len) {
        ssize_t w = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte write would repeat forever, so it is reported as EIO.
        if (w == 0) return EIO;
        p += w;
        len -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

int pread_all(int fd, void* data, size_t len, uint64_t offset, size_t* got)
{
    auto* p = static_cast<uint8_t*>(data);
    size_t total = 0;
    while (total < len) {
        ssize_t r = ::pread(fd, p + total, len - total, static_cast<off_t>(offset + total));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (got) *got = total;
            return errno;
        }
        // When the file ends before len bytes, the short count goes to got and the result is EIO.
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    if (got) *got = total;
    return total == len ? 0 : EIO;
}

int write_all(int fd, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

std::string temp_sibling_name(const std::string& target)
{
    static std::atomic<uint64_t> counter{0};
    // The process id plus a per-process counter keep names from different processes and different
    // calls apart.
    return target + kTempMarker + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

size_t remove_stale_temps(const std::string& target)
{
    size_t slash = target.rfind('/');
    // For "dir/data.bin" this scans "dir" for names starting with "data.bin" followed by
    // kTempMarker. For "/x" it scans "/", and for "x" it scans ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kTempMarker;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        // "<pid>.<n>", digits only
        std::string_view rest = name.substr(prefix.size());
        size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) continue;
        std::string_view pid_text = rest.substr(0, dot), n_text = rest.substr(dot + 1);
        auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
        // At most nine digits, so the pid parses without overflow.
        if (!digits(pid_text) || !digits(n_text) || pid_text.size() > 9) continue;
        pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
        if (pid <= 0 || pid == ::getpid()) continue;
        // only a process that no longer exists leaves a temporary behind for good
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
    size_t removed = 0;
    for (const auto& path : stale) {
        std::error_code ec;
        if (std::filesystem::remove_all(path, ec) > 0 && !ec) ++removed;
    }
    return removed;
}

int TempSibling::create(const std::string& target, TempSibling& out, std::optional<mode_t> exact_mode)
{
    out.target_ = target;
    // a device node, FIFO, link or directory at the target must never be renamed over
    if (int e = qv::replace_target::refusal_errno(target)) return e;
    // A name collision shows up as EEXIST. After 100 such tries, creation gives up with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        out.path_ = temp_sibling_name(target);
        int err = 0;
        Fd fd = open_fd(out.path_, O_RDWR | O_CREAT | O_EXCL, err, 0666);
        if (fd) {
            // fchmod sets the exact bits regardless of the umask applied to 0666; its failure is
            // ignored.
            if (exact_mode) (void)::fchmod(fd.get(), *exact_mode);
            out.fd_ = std::move(fd);
            out.done_ = false;
            return 0;
        }
        if (err != EEXIST) {
            out.path_.clear();
            return err;
        }
    }
    out.path_.clear();
    return EEXIST;
}

TempSibling::TempSibling(TempSibling&& o) noexcept
    : target_(std::move(o.target_)), path_(std::move(o.path_)), fd_(std::move(o.fd_)), done_(o.done_)
{
    // The moved-from object must not unlink a file it no longer owns.
    o.done_ = true;
}

TempSibling::~TempSibling()
{
    if (!done_ && !path_.empty()) ::unlink(path_.c_str());
}

int TempSibling::commit()
{
    int f = fd_.release();
    // Releasing first means the descriptor is closed only once even if commit fails later. An
    // EINTR from close is not treated as failure.
    if (f >= 0 && ::close(f) != 0 && errno != EINTR) return errno;
    // the target may have changed kind while the sibling was written
    if (int e = qv::replace_target::refusal_errno(target_)) return e;
    // rename replaces the target in one step; the sibling's name extends the target's, so it lies
    // in the same directory.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return errno;
    done_ = true;
    return 0;
}

std::string resolve_link_target(const std::string& path)
{
    struct stat st;
    // Only a path that is itself a symbolic link is resolved, through its whole chain. If realpath
    // fails, the path is returned unchanged.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf)) return buf;
    }
    return path;
}

uint64_t total_memory_bytes()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (in >> key) {
        // MemTotal is given in kiB.
        if (key == "MemTotal:") {
            in >> kib;
            return kib * 1024;
        }
        std::string rest;
        std::getline(in, rest);
    }
    // Without a MemTotal line, the page count times the page size is used, or 0 when either is
    // unknown.
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

}  // namespace qv::backup_store
