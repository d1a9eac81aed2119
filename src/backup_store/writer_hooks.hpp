// Fault injection points of the backup writer, for tests that interrupt an append.
// Unset in normal runs: `fault_at` then costs one relaxed atomic load.
#pragma once

#include <atomic>

namespace qv::backup_store::testing {

enum class Stage { None, CreateWrite, ChunkWrite, HeaderWrite };

struct Fault {
    Stage stage = Stage::None;
    int err = 0;
};

inline std::atomic<Stage> g_fault_stage{Stage::None};
inline std::atomic<int> g_fault_errno{0};

// Makes the next write at `stage` fail with `err` (once).
inline void inject_fault(Stage stage, int err)
{
    g_fault_errno.store(err);
    g_fault_stage.store(stage);
}

// errno to fail with at this stage, or 0.
inline int fault_at(Stage stage)
{
    if (g_fault_stage.load(std::memory_order_relaxed) != stage) return 0;
    Stage expected = stage;
    if (!g_fault_stage.compare_exchange_strong(expected, Stage::None)) return 0;
    return g_fault_errno.load();
}

}  // namespace qv::backup_store::testing
