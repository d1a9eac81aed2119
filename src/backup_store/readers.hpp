// Reader entry points that take the pool to decode on (the public ones use the shared pool).
#pragma once

#include <string>

#include "backup_reader.hpp"
#include "common/result.hpp"

namespace qv::pool { class Arena; }

namespace qv::backup_store {

qv::Result<backup_reader::BackupResults> read_backup_results_in(qv::pool::Arena& arena, const std::string& path,
                                                                const backup_reader::RowFilter& filter);

}  // namespace qv::backup_store
