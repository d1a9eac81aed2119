// The JSON-lines progress log "{backup_file}.progress.jsonl" of the runners' collectors: one compact
// object per line with its keys in ascending order. Failures to write are ignored.
#pragma once

#include <string>

namespace qv::runner {

class ProgressLog {
public:
    ProgressLog(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}

    // "%Y-%m-%dT%H:%M:%S.mmm" of now, the "ts" of every line.
    static std::string timestamp();

    // Writes the start line, creating the file when needed.
    void start(const std::string& json_object) const { append(json_object, true); }
    // Batch and end lines: appended only to an existing file.
    void line(const std::string& json_object) const { append(json_object, false); }

    bool enabled() const { return enabled_; }

private:
    void append(const std::string& json_object, bool create) const;
    std::string path_;
    bool enabled_;
};

}  // namespace qv::runner
