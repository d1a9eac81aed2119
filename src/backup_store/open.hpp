// Opening a backup file for reading: metadata, open, size, read-only map, with the
// message family of the calling reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/result.hpp"

namespace qv::backup_store {

struct OpenMessages {
    const char* open;      // + system text
    const char* metadata;  // + system text
    const char* map;       // + system text
    bool os_errors = false;  // pass system errors on as the matching OSError subclass, without prefix
};

inline constexpr OpenMessages kEnglishMessages{"Failed to open backup file: ", "Failed to get file metadata: ",
                                               "Failed to memory map file: "};
inline constexpr OpenMessages kChineseMessages{"无法打开备份文件: ", "无法获取文件元数据: ", "无法映射文件到内存: "};
inline constexpr OpenMessages kSystemMessages{"", "", "", true};

struct OpenedBackup {
    Fd fd;
    uint64_t size = 0;
    Mapping map;        // only when the file is a versioned file
    bool versioned = false;  // at least 64 bytes and starts with the magic
    Header header;
    const uint8_t* data() const { return map.data(); }
};

// Opens and, when the size allows, maps the file. `versioned` false means the caller
// hands the path to its legacy reader.
qv::Result<OpenedBackup> open_backup(const std::string& path, const OpenMessages& msg, bool sequential = false);

}  // namespace qv::backup_store
