// The rows of a versioned backup file, wherever they live: in the mapping (versions 1-3)
// or in the decompressed body of a version-4 file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup_store/chunks.hpp"
#include "backup_store/open.hpp"
#include "common/result.hpp"

namespace qv::pool { class Arena; }

namespace qv::backup_store {

struct RowSource {
    const uint8_t* base = nullptr;
    uint64_t count = 0;
    uint64_t stride = 0;
    uint32_t version = 0;  // 1 to 4
    uint64_t factor_count = 0;
    std::optional<V4Rows> body;  // keeps a version-4 body alive
    const uint8_t* row(uint64_t i) const { return base + i * stride; }
    bool v3_layout() const { return version == 3 || version == 4; }
};

// Texts of the checks the reader families word differently.
struct RowCheckMessages {
    const char* record_size;  // "{} {}" filled with header value and expected value
    const char* truncated;
    const char* checksum;  // "{} {} {}": record index, stored and recomputed checksum
};

inline constexpr RowCheckMessages kEnglishRowChecks{
    "Record size mismatch: header says {}, calculated {}. File may be corrupt.",
    "Backup file appears to be truncated",
    "Checksum mismatch in record {}: stored {}, calculated {}. File may be corrupt."};
inline constexpr RowCheckMessages kChineseRowChecks{"记录大小不匹配: 文件头显示 {}, 计算得到 {}. 文件可能损坏.",
                                                    "备份文件似乎被截断了",
                                                    "记录 {} 校验和不匹配: 存储值 {}, 计算值 {}. 文件可能损坏."};

// The record size rows of `version` with n factors must have: 36 + 4n for versions 3
// and 4, 68 + 8n for version 2, 2116 for version 1 (256 slots whatever n says).
uint64_t expected_record_size(uint32_t version, uint64_t n);

std::string fill2(const char* pattern, uint64_t a, uint64_t b);

// Locates the rows of an opened versioned file: record-size check (3/4: 36 + 4n, 1/2:
// 68 + 8n), chunk decompression for version 4, truncation check otherwise. Versions
// other than 1 to 4 are refused: they are not a layout this store knows.
qv::Result<RowSource> locate_rows(const OpenedBackup& ob, const RowCheckMessages& msg, qv::pool::Arena* arena);

// "Unsupported backup file version: {}"
qv::Error unknown_version(uint32_t version);

}  // namespace qv::backup_store
