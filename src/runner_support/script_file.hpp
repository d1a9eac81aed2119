// A generated worker script: written in the temporary directory (TMPDIR, else /tmp) with an
// unpredictable name, created exclusively with mode 0600, and removed when the handle goes, on every
// path. The scripts also remove themselves as soon as their interpreter has read them, so none is
// left behind when the host dies.
#pragma once

#include <string>

#include "common/result.hpp"

namespace qv::runner {

// TMPDIR when it is set and not empty, else /tmp.
std::string temp_dir();

class ScriptFile {
public:
    // Creates "<dir>/<prefix>XXXXXX.py" holding `content` (dir empty: temp_dir()); the error names the
    // path and gives the system's text.
    static Result<ScriptFile> create(const std::string& prefix, const std::string& content,
                                     const std::string& dir = {});

    ScriptFile() = default;
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    ScriptFile(ScriptFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ScriptFile& operator=(ScriptFile&& o) noexcept;
    ~ScriptFile() { remove(); }

    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
};

}  // namespace qv::runner
