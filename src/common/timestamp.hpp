#pragma once

#include <string>

namespace qv {

// "[%Y-%m-%d %H:%M:%S]" of the current local time, the prefix of status lines.
std::string local_timestamp();

// Local time of now formatted with a strftime pattern.
std::string local_time_format(const char* pattern);

}  // namespace qv
