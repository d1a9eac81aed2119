// A generated worker script: written under /tmp with an unpredictable name, created exclusively with
// mode 0600, and removed when the handle goes, on every path.
#pragma once

#include <string>

#include "common/result.hpp"

namespace qv::runner {

class ScriptFile {
public:
    // Creates "<dir>/<prefix>XXXXXX.py" holding `content`; the error is the system's text.
    static Result<ScriptFile> create(const std::string& prefix, const std::string& content,
                                     const std::string& dir = "/tmp");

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
