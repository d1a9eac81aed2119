// The fifth generation of the candidate stage: the fourth's run, with source factors that may also be
// read from a columnar factor store ("<store dir>::<column>") by a few loader threads that feed the
// compute threads over a small bounded channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tail_v4_pipeline/driver.hpp"

namespace qv::tail_v5 {

// A source path that names a store column: the store directory (the containing directory when the
// text before "::" names the store's factors.colblk) and the column, nullopt when its text is not an
// unsigned decimal with an optional "+".
struct StoreSource {
    std::string dir;
    std::string column_text;
    std::optional<uint64_t> column;
};
// nullopt when the path holds no "::".
std::optional<StoreSource> parse_store_source(const std::string& path);

// Loader threads of a store-mode run: 4, or 8 when n_jobs is above 200.
uint64_t loader_count(uint64_t n_jobs);

Result<tail_v4::CandidateRunCounts> run_candidates(const tail_v4::CandidateRunArgs& a);

}  // namespace qv::tail_v5
