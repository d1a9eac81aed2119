/*
 * Appends each JSON object as one line to the log file, opening the file anew for every line; a
 * disabled log writes nothing.
 */
#include "runner_support/progress_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "runner_support/child_process.hpp"
#include "runner_support/text_format.hpp"

namespace qv::runner {

std::string ProgressLog::timestamp() { return local_time_millis("%Y-%m-%dT%H:%M:%S"); }

void ProgressLog::append(const std::string& json_object, bool create) const {
    if (!enabled_) return;
    // Without create, a missing file makes open fail and the line is dropped.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::open(path_.c_str(), flags, 0666);
    if (fd < 0) return;
    UniqueFd guard(fd);
    std::string line = json_object + "\n";
    (void)write_all(fd, line.data(), line.size());
}

}  // namespace qv::runner
