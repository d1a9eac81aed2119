// The runner control file "{backup_file}.control": a JSON object {"n_jobs": N} (or the array [N]) that
// changes the worker count while a run goes on. The runners only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::runner {

// The wanted worker count, or nothing when the text is not a valid control record (a negative or
// fractional number, a string, a missing or repeated "n_jobs", trailing text, invalid JSON).
std::optional<std::uint64_t> parse_control_text(const std::string& text);

// Reads and parses the file; nothing when it is missing, unreadable or invalid.
std::optional<std::uint64_t> read_control_file(const std::string& path);

}  // namespace qv::runner
