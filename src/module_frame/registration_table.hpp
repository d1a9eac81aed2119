#pragma once

#include <vector>

namespace qv::module_frame {

enum class Convention { FastCall, NoArgs, Class, AgentRegistrations };

// What a failure to add an already created function does to the import.
enum class OnAddFailure { Ignore, Abort };

struct TableEntry {
    int number;  // position in the function table (0 for class and agent slots)
    const char* name;
    Convention convention;
    OnAddFailure on_add_failure;
};

const std::vector<TableEntry>& registration_table();

}  // namespace qv::module_frame
