// The optional debug log of a run, shared by all of its threads. Each call writes one whole line with
// one write, so lines of different threads never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runner_support/child_process.hpp"

namespace qv::runner {

class DebugLogger {
public:
    // Enabled: creates or truncates `path` (mode 0666 before the umask). Disabled: opens /dev/null.
    // The error is the system's text.
    static Result<std::shared_ptr<DebugLogger>> open(const std::string& path, bool enabled);

    bool enabled() const { return enabled_; }

    // "[time.mmm] [Worker n] LEVEL [CATEGORY] message"; nothing is formatted when disabled.
    void log(std::string_view level, std::optional<std::uint64_t> worker, std::string_view category,
             std::string_view message);

private:
    DebugLogger() = default;
    UniqueFd fd_;
    bool enabled_ = false;
    std::mutex mu_;
};

}  // namespace qv::runner
