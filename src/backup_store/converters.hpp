// Moving backup files to newer versions: version 2 to 3 in place (through a replacing
// sibling), version 3 to a new version-4 file.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace qv::backup_store {

inline constexpr uint64_t kDefaultConvertBatch = 5000;

// Rewrites a version-2 file as version 3 and returns the rows written; rows whose code
// does not fit 16 bytes are dropped with a warning. The original is replaced only once
// the new file is complete.
qv::Result<uint64_t> convert_backup_v2_to_v3_inplace(const std::string& backup_file, uint64_t batch_size);

// Copies the rows of a version-3 file into a new version-4 file, `batch_size` rows per
// chunk; returns the rows written. The output appears only when it is complete.
qv::Result<uint64_t> convert_backup_v3_to_v4(const std::string& backup_file, const std::string& output_file,
                                             uint64_t batch_size);

}  // namespace qv::backup_store
