/*
 * Opens the run's debug log once and formats each line before one locked write.
 */
#include "runner_support/debug_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runner_support/text_format.hpp"

namespace qv::runner {

Result<std::shared_ptr<DebugLogger>> DebugLogger::open(const std::string& path, bool enabled) {
    // A disabled logger still holds an open descriptor, to /dev/null, so fd_ is valid either way.
    const char* target = enabled ? path.c_str() : "/dev/null";
    int fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_error(errno_text(errno));
    std::shared_ptr<DebugLogger> logger(new DebugLogger());
    logger->fd_ = UniqueFd(fd);
    logger->enabled_ = enabled;
    return logger;
}

void DebugLogger::log(std::string_view level, std::optional<std::uint64_t> worker, std::string_view category,
                      std::string_view message) {
    if (!enabled_) return;
    std::string line = "[" + local_time_millis("%Y-%m-%d %H:%M:%S") + "] ";
    if (worker) line += "[Worker " + std::to_string(*worker) + "]";
    line += ' ';
    line += level;
    // Pads the level to five characters, e.g. "INFO" gets one space, so messages line up; a longer
    // level is not cut.
    for (std::size_t i = level.size(); i < 5; ++i) line += ' ';
    line += " [";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    // The line is built before the lock, so only the write is serialised; a failed write is
    // ignored.
    std::lock_guard<std::mutex> lk(mu_);
    (void)write_all(fd_.get(), line.data(), line.size());
}

}  // namespace qv::runner
