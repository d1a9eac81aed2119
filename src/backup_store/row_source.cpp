/*
 * Helpers shared by the readers: filling message patterns, giving the record size each version
 * expects, and locating a file's rows. Locating checks the header's record size, then either
 * decompresses a version-4 body or checks that the rows of versions 1 to 3 are not truncated.
 */
#include "backup_store/row_source.hpp"

namespace qv::backup_store {

// Replaces the first "{}" with a and the next with b, leaving any later ones for the caller; "x {}
// y {}" with 3 and 5 gives "x 3 y 5".
std::string fill2(const char* pattern, uint64_t a, uint64_t b)
{
    std::string s(pattern);
    size_t p = s.find("{}");
    if (p != std::string::npos) s.replace(p, 2, std::to_string(a));
    p = s.find("{}");
    if (p != std::string::npos) s.replace(p, 2, std::to_string(b));
    return s;
}

uint64_t expected_record_size(uint32_t version, uint64_t n)
{
    if (version == 3 || version == 4) return v3_record_size(n);
    if (version == 1) return kV1RecordSize;
    return v2_record_size(n);
}

qv::Error unknown_version(uint32_t version)
{
    return qv::value_error("Unsupported backup file version: " + std::to_string(version));
}

qv::Result<RowSource> locate_rows(const OpenedBackup& ob, const RowCheckMessages& msg, qv::pool::Arena* arena)
{
    const Header& h = ob.header;
    if (h.version < 1 || h.version > 4) return unknown_version(h.version);
    RowSource src;
    src.version = h.version;
    src.count = h.record_count;
    src.factor_count = h.factor_count;
    // Versions 1 and 2 are both checked against v2_record_size here.
    uint64_t expected = (h.version >= 3) ? v3_record_size(h.factor_count) : v2_record_size(h.factor_count);
    if (h.record_size != expected) return qv::value_error(fill2(msg.record_size, h.record_size, expected));
    src.stride = expected;
    if (h.version == 4) {
        QV_ASSIGN_OR_RETURN(V4Rows body, decompress_all_chunks_v4(ob.data(), ob.size, arena));
        src.body = std::move(body);
        src.base = src.body->rows.data();
        return src;
    }
    uint64_t bytes = 0;
    // A rows-times-stride product that overflows is reported as truncation as well.
    if (!mul_fits(h.record_count, expected, bytes) || bytes > ob.size - kHeaderSize)
        return qv::value_error(msg.truncated);
    src.base = ob.data() + kHeaderSize;
    return src;
}

}  // namespace qv::backup_store
