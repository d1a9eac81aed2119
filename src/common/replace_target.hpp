// Targets of writers that finish a file (or a directory) beside its final name and rename it
// over that name. rename() replaces whatever the name holds: a device node, a FIFO or a
// symbolic link given as an output would silently become a regular file, so such targets
// are refused before anything is written.
#pragma once

#include <string>

#include "common/result.hpp"

namespace qv::replace_target {

enum class Kind { File, Directory };

// ok when `path` does not exist or is itself (not through a link) a regular file, or a
// directory for Kind::Directory; else an IO error naming the path and what it holds.
qv::Status check(const std::string& path, Kind kind = Kind::File);

// The same test for code that reports errno values: 0 when `path` may be replaced, else
// EISDIR (a directory where a file goes), ENOTDIR (a file where a directory goes) or EEXIST.
int refusal_errno(const std::string& path, Kind kind = Kind::File);

}  // namespace qv::replace_target
