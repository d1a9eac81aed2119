// The Python programs the runners write under /tmp and run as their children.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::runner {

// The lines a generated script runs first: it removes its own file once the interpreter has read it, and
// dies with its host (whose process id is the script's first argument).
std::string_view parent_binding();

// Queue worker script; both timeout places hold `task_timeout` seconds.
std::string queue_worker_script(std::uint64_t task_timeout);

// Date-only worker script (fixed text; needs pandas and numpy in the child).
const std::string& date_only_worker_script();

// Simple runner script (fixed text; acknowledges every task with "DONE" and a line feed).
const std::string& simple_worker_script();

}  // namespace qv::runner
