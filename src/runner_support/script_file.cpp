/*
 * Creates a uniquely named temporary .py file holding the given content and deletes it when the
 * owning ScriptFile is destroyed, reassigned or told to remove it; a moved-from handle holds an
 * empty path and deletes nothing.
 */
#include "runner_support/script_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runner_support/child_process.hpp"

namespace qv::runner {

// The current file is unlinked before taking over the other handle's path, so no file is left
// without an owner.
ScriptFile& ScriptFile::operator=(ScriptFile&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

void ScriptFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

// Trailing slashes are trimmed but a lone "/" is kept. Example: "/var/tmp//" gives "/var/tmp".
std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) {
        std::string d(t);
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    return "/tmp";
}

Result<ScriptFile> ScriptFile::create(const std::string& prefix, const std::string& content, const std::string& dir) {
    std::string templ = (dir.empty() ? temp_dir() : dir) + "/" + prefix + "XXXXXX.py";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkostemps creates the file with O_EXCL and mode 0600.
    int fd = ::mkostemps(buf.data(), 3, O_CLOEXEC);
    if (fd < 0) return io_error(templ + ": " + errno_text(errno));
    ScriptFile file;
    // The path is stored before the write, so a failed write leaves a handle that still knows
    // which file to unlink.
    file.path_.assign(buf.data());
    // guard closes the descriptor on every return; after that the file is reached only through its
    // path.
    UniqueFd guard(fd);
    if (auto st = write_all(fd, content.data(), content.size()); !st) return st.error();  // file removed by ~ScriptFile
    return file;
}

}  // namespace qv::runner
