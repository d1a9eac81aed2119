#include "common/replace_target.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace qv::replace_target {

namespace {

// The file type at `path` itself, or nullopt when nothing is there (or it cannot be
// looked at: the write that follows then reports its own error).
std::optional<mode_t> type_at(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & S_IFMT;
}

bool fits(mode_t type, Kind kind) { return type == (kind == Kind::File ? S_IFREG : S_IFDIR); }

const char* type_name(mode_t type)
{
    switch (type) {
    case S_IFREG: return "普通文件";
    case S_IFDIR: return "目录";
    case S_IFLNK: return "符号链接";
    case S_IFIFO: return "命名管道";
    case S_IFCHR: return "字符设备";
    case S_IFBLK: return "块设备";
    case S_IFSOCK: return "套接字";
    default: return "特殊文件";
    }
}

}  // namespace

qv::Status check(const std::string& path, Kind kind)
{
    auto type = type_at(path);
    if (!type || fits(*type, kind)) return qv::ok();
    return qv::io_error(std::string("拒绝替换已存在的") + type_name(*type) + ": " + path + " (只能替换" +
                        (kind == Kind::File ? "普通文件" : "目录") + ")");
}

int refusal_errno(const std::string& path, Kind kind)
{
    auto type = type_at(path);
    if (!type || fits(*type, kind)) return 0;
    if (*type == S_IFDIR) return EISDIR;
    if (*type == S_IFREG) return ENOTDIR;
    return EEXIST;
}

}  // namespace qv::replace_target
