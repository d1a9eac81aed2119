/*
 * Opens a backup read-only, refusing non-regular files, sizes it with fstat and maps it when it
 * can hold a header, reporting errors in the caller's message family.
 */
#include "backup_store/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace qv::backup_store {

qv::Result<OpenedBackup> open_backup(const std::string& path, const OpenMessages& msg, bool sequential)
{
    auto fail = [&](const char* prefix, int err) {
        return msg.os_errors ? qv::os_error(err, sys_text(err)) : qv::io_error(prefix + sys_text(err));
    };
    OpenedBackup ob;
    int err = 0;
    ob.fd = open_regular_read(path, err);
    if (!ob.fd) return fail(msg.open, err);
    struct stat st;
    if (::fstat(ob.fd.get(), &st) != 0) return fail(msg.metadata, errno);
    ob.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Files shorter than the header stay unmapped and unversioned, so the caller reads them as
    // legacy.
    if (ob.size < kHeaderSize) return ob;
    if (int e = Mapping::map(ob.fd.get(), ob.size, ob.map, sequential)) return fail(msg.map, e);
    ob.versioned = has_magic(ob.map.data(), ob.map.size());
    if (ob.versioned) ob.header = Header::parse(ob.map.data());
    return ob;
}

}  // namespace qv::backup_store
