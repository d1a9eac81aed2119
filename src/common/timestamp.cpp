/*
 * Formats the current local time with strftime into a fixed buffer.
 */
#include "common/timestamp.hpp"

#include <ctime>

namespace qv {

std::string local_time_format(const char* pattern) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    // Output longer than the 128-byte buffer makes strftime return 0: an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string local_timestamp() { return local_time_format("[%Y-%m-%d %H:%M:%S]"); }

}  // namespace qv
