/*
 * Reads backup result files in two ways: the set of (date, code) pairs a file already holds, and
 * the full float64 result matrix with optional date and code filters. Both open the file with
 * open_backup and send headerless files to the legacy readers. Versioned headers must have a
 * record size that matches their factor count. Versions 1–3 are fixed-stride rows that follow the
 * header, and version 4 is zstd chunks decompressed into one row buffer. Versions 3 and 4 have
 * their row checksums verified. The matrix reader splits the rows among the arena's threads
 * through RowScan and turns each row into matrix values with RowDecoder.
 */
#include "backup_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "backup_store/chunks.hpp"
#include "backup_store/format.hpp"
#include "backup_store/legacy.hpp"
#include "backup_store/open.hpp"
#include "backup_store/readers.hpp"
#include "backup_store/row_source.hpp"
#include "backup_store/row_scan.hpp"
#include "common/alloc.hpp"
#include "common/pool.hpp"

namespace qv::backup_reader {

using namespace qv::backup_store;

namespace {

// Fills the version-1 factor columns that a row does not store.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A header whose record size disagrees with its factor count (one damaged byte) would
// make every row be read at the wrong stride: refuse it.
qv::Status check_record_size(const Header& h)
{
    uint64_t need = expected_record_size(h.version, h.factor_count);
    if (h.record_size != need) return qv::value_error(fill2(kEnglishRowChecks.record_size, h.record_size, need));
    return qv::ok();
}

// Rows of the version-3 layout whose stored checksum disagrees are damaged data.
qv::Status check_v3_rows(const uint8_t* rows, uint64_t count, uint64_t stride, uint64_t n, uint64_t first_index = 0)
{
    // first_bad_v3_row returns `count` when every row's checksum agrees.
    uint64_t bad = first_bad_v3_row(rows, count, stride, n);
    if (bad == count) return qv::ok();
    const uint8_t* row = rows + bad * stride;
    // fill2 puts in the absolute row index (first_index + bad) and the stored checksum. The next
    // step replaces the remaining "{}" with the checksum computed from the row. For example, a bad
    // row 5 in a block starting at 0 is reported as row 5.
    std::string m = fill2(kEnglishRowChecks.checksum, first_index + bad, v3_stored_checksum(row, n));
    size_t q = m.find("{}");
    if (q != std::string::npos) m.replace(q, 2, std::to_string(v3_checksum(row, n)));
    return qv::value_error(m);
}

// Rows of a version 1-3 file, bounded by the file: the number of whole rows.
uint64_t whole_rows(uint64_t file_size, uint64_t count, uint64_t stride)
{
    // Integer division drops a trailing partial row. For example, 100 bytes after the header with
    // stride 30 hold 3 rows, so a header count of 5 is cut to 3.
    uint64_t fit = (file_size - kHeaderSize) / stride;
    return std::min(count, fit);
}

}  // namespace

qv::Result<DateCodeSet> read_existing_backup_with_filter(const std::string& backup_file, const DateSet* date_filter)
{
    DateCodeSet set;
    // A path that does not exist yields the empty set rather than an error.
    if (!stat_path(backup_file)) return set;
    QV_ASSIGN_OR_RETURN(OpenedBackup ob, open_backup(backup_file, kSystemMessages));
    if (!ob.versioned) return read_existing_backup_legacy_with_filter(backup_file, nullptr);
    const Header& h = ob.header;
    RowFilter f{date_filter, nullptr};
    // Only versions 2–4 are size-checked here. Version 1 goes to the legacy scan, and unknown
    // versions are refused at the default case.
    if (h.version >= 2 && h.version <= 4) QV_TRY_STATUS(check_record_size(h));
    switch (h.version) {
    case 2: {
        uint64_t stride = v2_record_size(h.factor_count);
        // rows past the end of the file are left out, as for version 3
        uint64_t n = whole_rows(ob.size, h.record_count, stride);
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* row = ob.data() + kHeaderSize + i * stride;
            int64_t d = row_date(row);
            // Duplicate (date, code) pairs collapse in the set. Code bytes that are not valid
            // UTF-8 are replaced lossily, so such a code can match another one after replacement.
            if (f.pass_date(d)) set.emplace(d, utf8_lossy(v2_code_bytes(row)));
        }
        return set;
    }
    case 3: {
        uint64_t stride = v3_record_size(h.factor_count);
        uint64_t n = whole_rows(ob.size, h.record_count, stride);
        // Every whole row is checked before any pair is added, so a damaged row gives an error
        // rather than a partial set.
        QV_TRY_STATUS(check_v3_rows(ob.data() + kHeaderSize, n, stride, h.factor_count));
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* row = ob.data() + kHeaderSize + i * stride;
            int64_t d = row_date(row);
            if (f.pass_date(d)) set.emplace(d, read_v3_code(row));
        }
        return set;
    }
    case 4: {
        // Chunks may be decompressed on this arena's threads.
        auto arena = qv::pool::shared_arena();
        QV_ASSIGN_OR_RETURN(V4Rows body, decompress_all_chunks_v4(ob.data(), ob.size, &arena));
        // Rows of the decompressed version-4 body use the version-3 layout and checksum, which is
        // why the version-3 helpers read them.
        QV_TRY_STATUS(check_v3_rows(body.rows.data(), body.record_count, body.record_size, h.factor_count));
        for (uint64_t i = 0; i < body.record_count; ++i) {
            const uint8_t* row = body.row(i);
            int64_t d = row_date(row);
            if (f.pass_date(d)) set.emplace(d, read_v3_code(row));
        }
        return set;
    }
    case 1:
        // version-1 files never carried the pairs a run needs to skip; they go to the legacy scan
        ob = OpenedBackup();
        return read_existing_backup_legacy_with_filter(backup_file, date_filter);
    default:
        return unknown_version(h.version);
    }
}

namespace {

// Emits one row's C values into `out`, or returns false when the filters drop it.
struct RowDecoder {
    // Selects the row layout: 3 and above (version 4 included), 2, or anything else, which is
    // treated as version 1.
    uint32_t version;
    // The factor count, so every decoded row fills n + 3 output slots.
    uint64_t n;
    RowFilter f;

    bool decode(const uint8_t* row, double* out) const
    {
        int64_t date = row_date(row);
        // The date is tested first, so code text is built only for rows whose date passes.
        if (!f.pass_date(date)) return false;
        if (version >= 3) {
            std::string_view raw = v3_code_bytes(row);
            bool valid = utf8_valid(raw);
            std::string lossy;
            std::string_view code = raw;
            // `lossy` is declared before `code` views it and lives to the end of the call, so the
            // view stays valid. A copy is made only for invalid bytes.
            if (!valid) code = lossy = utf8_lossy(raw);
            if (!f.pass_code(code)) return false;
            out[0] = static_cast<double>(date);
            out[1] = code_value(code);
            out[2] = static_cast<double>(v3_timestamp(row));
            // Factor j is a 4-byte float at row offset 32 + 4j. For example, factor 2 sits at
            // offset 40.
            const uint8_t* p = row + 32;
            for (uint64_t j = 0; j < n; ++j) out[3 + j] = load<float>(p + 4 * j);
            return true;
        }
        if (version == 2) {
            std::string_view raw = v2_code_bytes(row);
            std::string lossy;
            std::string_view code = raw;
            if (!utf8_valid(raw)) code = lossy = utf8_lossy(raw);
            if (!f.pass_code(code)) return false;
            out[0] = static_cast<double>(date);
            out[1] = code_value(code);
            out[2] = static_cast<double>(v2_timestamp(row));
            // Each version-2 value passes through float, so it is rounded to float precision
            // before it is stored as double.
            for (uint64_t j = 0; j < n; ++j) out[3 + j] = static_cast<float>(v2_factor(row, j));
            return true;
        }
        // version 1: the code bytes are compared as stored; 256 slots whatever n says
        std::string_view raw = v2_code_bytes(row);
        if (!f.pass_code(raw)) return false;
        double cv;
        // A code that does not parse as a decimal number falls back to the numeric code stored in
        // the row.
        if (!parse_decimal(raw, cv)) cv = static_cast<double>(v2_code_number(row));
        out[0] = static_cast<double>(date);
        out[1] = cv;
        out[2] = static_cast<double>(v2_timestamp(row));
        // Copies the smallest of the stored count, the slot limit and n. For example, stored 10
        // and n = 12 fill columns 3..12 from factors 0..9 and set columns 13 and 14 to NaN.
        uint64_t m = std::min<uint64_t>({v2_stored_factor_count(row), kV1FactorSlots, n});
        for (uint64_t j = 0; j < m; ++j) out[3 + j] = v2_factor(row, j);
        for (uint64_t j = m; j < n; ++j) out[3 + j] = kNaN;
        return true;
    }
};

}  // namespace

}  // namespace qv::backup_reader

namespace qv::backup_store {

using namespace qv::backup_reader;

qv::Result<BackupResults> read_backup_results_in(qv::pool::Arena& arena, const std::string& path,
                                                 const RowFilter& filter)
{
    BackupResults res;
    // A missing path returns the default Kind::Missing with empty data.
    if (!stat_path(path)) return res;  // Kind::Missing
    QV_ASSIGN_OR_RETURN(OpenedBackup ob, open_backup(path, kEnglishMessages));
    if (!ob.versioned) {
        // Releases the opened file before the legacy reader reopens the path.
        ob = OpenedBackup();
        QV_ASSIGN_OR_RETURN(LegacyRows rows, read_legacy_backup_results_with_filter(path, filter));
        res.kind = BackupResults::Kind::Legacy;
        res.legacy = std::move(rows);
        return res;
    }
    const Header& h = ob.header;
    // the version first: an unknown layout is refused whatever its counts say
    if (h.version < 1 || h.version > 4) return unknown_version(h.version);
    // A versioned file with zero records is an error, not an empty matrix.
    if (h.record_count == 0) return qv::value_error("No records found in backup file");
    QV_TRY_STATUS(check_record_size(h));
    const uint64_t n = h.factor_count;
    // The columns are date, code value and timestamp, followed by the n factors.
    const uint64_t C = n + 3;

    const uint64_t R = h.record_count;
    // At least one part is used even when the arena reports no threads.
    const size_t T = std::max<size_t>(1, arena.size());
    std::optional<RowScan> scan;
    if (h.version == 4) {
        QV_ASSIGN_OR_RETURN(RowScan s, RowScan::version4(ob.data(), ob.size, h.record_size, T, &arena));
        scan = std::move(s);
    } else {
        uint64_t stride = h.version == 3 ? v3_record_size(n) : h.version == 2 ? v2_record_size(n) : kV1RecordSize;
        uint64_t bytes = 0;
        // R × stride must fit in 64 bits and within the bytes after the header. For example, R =
        // 1000 and stride 100 need 100000 bytes.
        if (!mul_fits(R, stride, bytes) || bytes > ob.size - kHeaderSize)
            return qv::value_error("Backup file appears to be truncated");
        scan = RowScan::in_memory(ob.data() + kHeaderSize, R, stride, T);
    }
    if (h.version >= 3) scan->verify_checksums(n, kEnglishRowChecks.checksum);
    // The same stride the scan walks with. For version 4 it is the header's record size, which
    // check_record_size has already matched to n.
    const uint64_t stride = h.version == 4 ? h.record_size
                            : h.version == 3 ? v3_record_size(n)
                            : h.version == 2 ? v2_record_size(n)
                                             : kV1RecordSize;
    uint64_t cells = 0;
    // The cell count is checked before any allocation. For example, R = 1,000,000 and n = 100 give
    // C = 103, which is 103,000,000 doubles.
    if (!mul_fits(R, C, cells) || cells > DoubleBuffer().max_size())
        return qv::allocation_error(
            "备份结果矩阵 (" + std::to_string(R) + " 行 × " + std::to_string(C) + " 列 float64)", R, C * sizeof(double));

    RowDecoder dec{h.version, n, filter};
    ResultMatrix& m = res.matrix;
    m.cols = C;

    if (filter.dates == nullptr && filter.codes == nullptr) {
        // every row passes: decode straight into the final matrix
        try {
            // DefaultInitAllocator leaves the cells unset. With both filters null, decode accepts
            // every row and writes all C slots, so no cell stays unwritten.
            m.values.resize(cells);
        } catch (const std::bad_alloc&) {
            return qv::allocation_error("备份结果矩阵", cells, sizeof(double));
        }
        QV_TRY_STATUS(scan->run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
            // first(p) is part p's first row index, so each part writes its own disjoint block of
            // matrix rows.
            double* out = m.values.data() + scan->first(p) * C;
            for (uint64_t i = 0; i < k; ++i) dec.decode(rows + i * stride, out + i * C);
        }));
        m.rows = R;
    } else {
        // Filtered rows cannot be placed ahead of time, so each part collects its kept rows and
        // the parts are joined in index order.
        std::vector<std::vector<double>> parts(scan->parts());
        QV_TRY_STATUS(scan->run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
            std::vector<double>& out = parts[p];
            // One scratch row is reused per part. A rejected row is never appended, even if decode
            // has partly written it.
            std::vector<double> row(C);
            for (uint64_t i = 0; i < k; ++i)
                if (dec.decode(rows + i * stride, row.data())) out.insert(out.end(), row.begin(), row.end());
        }));
        size_t total = 0;
        for (const auto& p : parts) total += p.size();
        m.values.reserve(total);
        for (auto& p : parts) {
            m.values.insert(m.values.end(), p.begin(), p.end());
            // Frees each part as soon as it is copied, which lowers peak memory.
            std::vector<double>().swap(p);
        }
        // For example, 10 values with C = 5 give 2 kept rows.
        m.rows = total / C;
    }
    res.kind = BackupResults::Kind::Matrix;
    return res;
}

}  // namespace qv::backup_store

namespace qv::backup_reader {

qv::Result<BackupResults> read_backup_results_with_filter(const std::string& backup_file, const DateSet* date_filter,
                                                          const CodeSet* code_filter)
{
    // Decoding shares the process-wide arena instead of a private pool.
    auto arena = qv::pool::shared_arena();
    return qv::backup_store::read_backup_results_in(arena, backup_file, RowFilter{date_filter, code_filter});
}

}  // namespace qv::backup_reader
