// Small POSIX helpers for the backup store: owned descriptors, read-only maps,
// whole-file reads and temporary siblings that replace a file by rename.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/replace_target.hpp"
#include "common/result.hpp"

namespace qv::backup_store {

// Text of an errno value, as the messages quote it.
std::string sys_text(int err);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Opens `path` with `flags`; on failure returns errno through `err`.
Fd open_fd(const std::string& path, int flags, int& err, mode_t mode = 0666);

// Opens a regular file read-only. Other kinds (FIFOs, devices) are refused with EINVAL and
// directories with EISDIR, so a reader can neither block on a pipe nor read an endless device.
Fd open_regular_read(const std::string& path, int& err);

// Metadata of a path, following symbolic links; nullopt with errno when it cannot be read.
std::optional<struct stat> stat_path(const std::string& path, int* err = nullptr);

// Read-only private mapping of a whole open file; empty files map to nothing.
class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    // errno on failure
    static int map(int fd, size_t size, Mapping& out, bool sequential = false);
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Uninitialised byte buffer: large decompressed bodies are written once, so
// value-initialising them first would only cost time.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // nullopt when the allocation fails
    static std::optional<ByteBuffer> allocate(size_t size);
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

// Whole-file read into memory; errno through `err` and `stage` ('o' open, 'r' read).
std::optional<std::string> read_whole_file(const std::string& path, int& err, char& stage);

// Writes all of `len` bytes at `offset`; errno on failure, 0 on success.
int pwrite_all(int fd, const void* data, size_t len, uint64_t offset);
int pread_all(int fd, void* data, size_t len, uint64_t offset, size_t* got = nullptr);
int write_all(int fd, const void* data, size_t len);

// Temporary siblings are named "<target>.quelvan-tmp.<pid>.<n>", so that one left by a
// killed process can be told from the user's files and removed later.
inline constexpr const char* kTempMarker = ".quelvan-tmp.";
std::string temp_sibling_name(const std::string& target);
// Removes the temporary siblings of `target` (files or directories) whose process no longer
// exists; returns how many were removed. Those of running processes are left alone.
size_t remove_stale_temps(const std::string& target);

// A file created beside `target` that replaces it by rename on commit and is
// removed when dropped uncommitted, so the target never holds half a write. A target that
// exists as anything but a regular file (not through a link) is refused at create and at
// commit with an errno (see common/replace_target.hpp); writers call
// replace_target::check first for an error that names the path.
class TempSibling {
public:
    // errno on failure; `mode` sets the permission bits (before the umask when `apply_umask`)
    static int create(const std::string& target, TempSibling& out, std::optional<mode_t> exact_mode = std::nullopt);
    TempSibling() = default;
    TempSibling(TempSibling&& o) noexcept;
    TempSibling& operator=(TempSibling&&) = delete;
    ~TempSibling();
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    int commit();  // closes and renames over the target; errno on failure

private:
    std::string target_;
    std::string path_;
    Fd fd_;
    bool done_ = false;
};

// The path a rename must replace: the target of a symbolic link, else the path itself.
std::string resolve_link_target(const std::string& path);

// Total physical memory in bytes, or 0 when unknown.
uint64_t total_memory_bytes();

}  // namespace qv::backup_store
