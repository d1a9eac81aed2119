// Backup writer: appends one zstd chunk of version-4 rows per call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "backup_reader.hpp"
#include "common/result.hpp"

namespace qv::backup_writer {

// The most factor values one row can hold (the record size must fit the header's 32-bit field).
inline constexpr uint64_t kMaxFactorCount = (UINT32_MAX - 36) / 4;

// Where the last append ended. A caller that writes many batches to one file may
// keep one and pass it back: when the header still shows the counts it recorded,
// the next append starts at `end_offset` without walking the chunk headers.
struct AppendCursor {
    std::string path;
    uint64_t end_offset = 0;
    uint64_t record_count = 0;
    uint32_t chunk_count = 0;
};

// Stores `results` as one chunk (creating a version-4 file when the path is missing
// or shorter than 64 bytes). Rows with codes over 15 bytes are skipped with a warning
// on stderr. Each row keeps exactly `expected_factor_count` values (missing ones 0.0).
// A failed append leaves the file as it was before the call.
qv::Status save_results_to_backup(std::span<const backup_reader::TaskResult> results,
                                  const std::string& backup_file,
                                  uint64_t expected_factor_count,
                                  AppendCursor* cursor = nullptr);

}  // namespace qv::backup_writer
