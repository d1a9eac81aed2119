/*
 * Answers row and column queries against backup files. Each public query opens the file with
 * open_query, hands a file without a version header to the matching legacy reader, refuses
 * versions outside 1 to 4, returns an empty result when the header counts no records, and checks
 * column indexes. locate then checks the record size and builds a RowScan, whose run calls a
 * callback per part with the part index, a pointer to its first row and its row count. Results are
 * either written in place from scan.first(p) or gathered per part and joined in part order.
 * Filtered readers narrow values to 32 bits, while the ultra-fast readers keep the stored width.
 */
#include "backup_store/queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backup_store/format.hpp"
#include "backup_store/open.hpp"
#include "backup_store/row_scan.hpp"
#include "backup_store/row_source.hpp"
#include "common/alloc.hpp"
#include "common/pool.hpp"

namespace qv::backup_store {

using backup_reader::RowFilter;

namespace {

// Rows per slice in the batched single-column reader: 25000 rows become slices of 10000, 10000 and
// 5000.
constexpr uint64_t kBatchRows = 10000;

// The two message families of the queries: the row queries speak English, the column
// queries Chinese.
struct Family {
    const char* not_found;
    const OpenMessages& open;
    const RowCheckMessages& rows;
    const char* unknown_version;  // "{}"
};

const Family kRowQueries{"Backup file not found", kEnglishMessages, kEnglishRowChecks, "Unsupported backup file version: {}"};
const Family kColumnQueries{"备份文件不存在", kChineseMessages, kChineseRowChecks, "不支持的备份文件版本 {}"};

// Gives short access to the opened backup; a file without a version header counts as legacy.
struct Opened {
    OpenedBackup ob;
    bool legacy() const { return !ob.versioned; }
    const Header& h() const { return ob.header; }
};

// A missing path gets the family's not-found message before open_backup is tried; `sequential` is
// passed through to open_backup unchanged.
qv::Result<Opened> open_query(const std::string& path, const Family& fam, bool sequential = false)
{
    if (!stat_path(path)) return qv::file_not_found(fam.not_found);
    QV_ASSIGN_OR_RETURN(OpenedBackup ob, open_backup(path, fam.open, sequential));
    return Opened{std::move(ob)};
}

// An unknown layout is refused before its counts mean anything (a record count of 0 included).
qv::Status check_version(const Opened& o, const Family& fam)
{
    // Any version outside 1 to 4, 0 included, is refused with the family's message.
    uint32_t v = o.h().version;
    if (v < 1 || v > 4) return qv::value_error(fill2(fam.unknown_version, v, 0));
    return qv::ok();
}

// Where the rows are and how they are cut, after the record-size and truncation checks.
struct Located {
    // When `body` is present the scan points into its rows, so the two are kept together in
    // Located.
    RowScan scan;
    std::optional<V4Rows> body;  // when the caller asked for the whole body up front
    // Bytes per record, equal to the header's record_size once that has been checked.
    uint64_t stride = 0;
    // True for versions 3 and 4, which share the v3 row layout and have their checksums verified.
    bool v3 = false;
};

// `threads` 0 means fixed slices of exactly `slice` rows; `whole_body` decompresses a
// version-4 file up front on the calling thread.
qv::Result<Located> locate(const Opened& o, const Family& fam, size_t threads, qv::pool::Arena* arena,
                           uint64_t slice = 64, bool whole_body = false)
{
    const Header& h = o.h();
    if (h.version < 1 || h.version > 4) return qv::value_error(fill2(fam.unknown_version, h.version, 0));
    Located L;
    L.v3 = h.version >= 3;
    // The expected size depends only on the layout and the factor count; on a mismatch nothing
    // else in the header is used.
    uint64_t expected = L.v3 ? v3_record_size(h.factor_count) : v2_record_size(h.factor_count);
    if (h.record_size != expected) return qv::value_error(fill2(fam.rows.record_size, h.record_size, expected));
    L.stride = expected;
    if (h.version == 4) {
        // A version-4 body is decompressed up front when the caller asks for it or when fixed
        // slices are wanted; otherwise RowScan::version4 works from the compressed data with the
        // given thread count.
        if (whole_body || threads == 0) {
            QV_ASSIGN_OR_RETURN(V4Rows body, decompress_all_chunks_v4(o.ob.data(), o.ob.size, arena));
            L.body = std::move(body);
            L.scan = RowScan::in_memory(L.body->rows.data(), h.record_count, expected, threads, slice);
        } else {
            QV_ASSIGN_OR_RETURN(RowScan s, RowScan::version4(o.ob.data(), o.ob.size, expected, threads, arena, slice));
            L.scan = std::move(s);
        }
    } else {
        uint64_t bytes = 0;
        // For versions 1 to 3 the rows follow the header, and their total size must neither
        // overflow nor exceed what follows it: 1000 records of 48 bytes need at least 48000 bytes
        // after kHeaderSize.
        if (!mul_fits(h.record_count, expected, bytes) || bytes > o.ob.size - kHeaderSize)
            return qv::value_error(fam.rows.truncated);
        L.scan = RowScan::in_memory(o.ob.data() + kHeaderSize, h.record_count, expected, threads, slice);
    }
    // The v3 layout's checksums are checked with the family's checksum message.
    if (L.v3) L.scan.verify_checksums(h.factor_count, fam.rows.checksum);
    return L;
}

// Decoded text of a row's code; `raw` stays valid UTF-8 in the common case without a copy.
inline std::string_view row_code(const uint8_t* row, bool v3) { return v3 ? v3_code_bytes(row) : v2_code_bytes(row); }

// A row passes when its date passes the date filter and, if a code set is given, its code is in
// that set.
inline bool keep_row(const uint8_t* row, bool v3, const RowFilter& f)
{
    if (!f.pass_date(row_date(row))) return false;
    return f.codes == nullptr || code_in(*f.codes, row_code(row, v3));
}

// The lossy decode always yields a valid string, even when the stored code bytes are not valid
// UTF-8.
inline std::string code_text(const uint8_t* row, bool v3) { return utf8_lossy(row_code(row, v3)); }

// Value of column c as the filtered readers take it: 32-bit in every version.
inline double value_f32(const uint8_t* row, bool v3, uint64_t c)
{
    // Version 1 and 2 values pass through float, so a stored 0.1 comes back as
    // 0.10000000149011612, the same width that version 3 and 4 values have.
    return v3 ? static_cast<double>(v3_factor(row, c)) : static_cast<double>(static_cast<float>(v2_factor(row, c)));
}

// ...and as the ultra-fast readers take it: the stored width.
inline double value_stored(const uint8_t* row, bool v3, uint64_t c)
{
    // Here a version 1 or 2 value keeps its stored width, so a stored 0.1 stays 0.1.
    return v3 ? static_cast<double>(v3_factor(row, c)) : v2_factor(row, c);
}

size_t pool_size_for_callers() { return qv::pool::shared_size(); }

qv::Result<qv::pool::Arena> capped_private_pool(size_t cap)
{
    // The private pool never exceeds the shared pool's size: with a shared size of 32 and a cap of
    // 8 it gets 8, and with a shared size of 4 it gets 4.
    return qv::pool::private_arena(std::min(pool_size_for_callers(), cap));
}

qv::Error column_out_of_range(uint64_t c, uint64_t n)
{
    return qv::value_error("列索引 " + std::to_string(c) + " 超出范围，因子列数为 " + std::to_string(n));
}

// Moves src's elements onto the end of dst and leaves src with no storage; when dst is empty a
// swap does the job, so the first part is taken without copying.
template <class T>
void append(std::vector<T>& dst, std::vector<T>& src)
{
    if (dst.empty()) {
        dst.swap(src);
        return;
    }
    dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
    std::vector<T>().swap(src);
}

// The kept rows of one part: any subset of the four columns.
struct Part {
    std::vector<int64_t> dates, timestamps;
    std::vector<std::string> codes;
    std::vector<double> values;
};

// Concatenates the parts in index order into out and empties them; codes are reserved with the
// date count because every caller keeps codes parallel to dates.
void join(std::vector<Part>& parts, Part& out)
{
    size_t nd = 0, nv = 0;
    for (auto& p : parts) nd += p.dates.size(), nv += p.values.size();
    out.dates.reserve(nd);
    out.codes.reserve(nd);
    out.values.reserve(nv);
    for (auto& p : parts) {
        append(out.dates, p.dates);
        append(out.codes, p.codes);
        append(out.timestamps, p.timestamps);
        append(out.values, p.values);
    }
}

}  // namespace

// ---------------------------------------------------------------- rows

qv::Result<RowColumns> read_backup_results_ultra_fast_v4_with_filter(qv::pool::Arena& arena, const std::string& path,
                                                                     const RowFilter& filter)
{
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kRowQueries));
    RowColumns out;
    if (o.legacy()) {
        // The opened backup is released before the legacy reader opens the path by itself.
        o.ob = OpenedBackup();
        QV_ASSIGN_OR_RETURN(backup_reader::LegacyRows rows, read_legacy_backup_results_with_filter(path, filter));
        out.legacy = std::move(rows);
        return out;
    }
    // The version is checked before the record count is relied on.
    QV_TRY_STATUS(check_version(o, kRowQueries));
    if (o.h().record_count == 0) {
        out.empty_file = true;
        return out;
    }
    // The arena's size is the thread count of the scan.
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kRowQueries, arena.size(), &arena));
    const uint64_t n = o.h().factor_count;
    out.factor_count = n;
    const bool v3 = L.v3;
    const RowScan& scan = L.scan;
    // Writes one row's date, code, timestamp and n values; f must have room for n doubles.
    auto emit = [&](const uint8_t* row, int64_t& date, std::string& code, int64_t& ts, double* f) {
        date = row_date(row);
        code = code_text(row, v3);
        ts = v3 ? v3_timestamp(row) : v2_timestamp(row);
        for (uint64_t j = 0; j < n; ++j) f[j] = value_f32(row, v3, j);
    };
    // With no filter the output size is known in advance, so each part writes its rows straight
    // into their final slots, starting at scan.first(p).
    if (filter.dates == nullptr && filter.codes == nullptr) {
        // every row is kept: each part writes its rows in place
        const uint64_t R = scan.rows();
        out.dates.resize(R);
        out.codes.resize(R);
        out.timestamps.resize(R);
        out.factors.resize(R * n);
        QV_TRY_STATUS(scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
            uint64_t at = scan.first(p);
            for (uint64_t i = 0; i < k; ++i)
                emit(rows + i * L.stride, out.dates[at + i], out.codes[at + i], out.timestamps[at + i],
                     out.factors.data() + (at + i) * n);
        }));
        return out;
    }
    // With a filter each part collects its kept rows into its own Part and DoubleBuffer, so parts
    // share no storage; f is scratch space for one row's n values.
    std::vector<Part> parts(scan.parts());
    std::vector<backup_reader::DoubleBuffer> facs(scan.parts());
    QV_TRY_STATUS(scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
        Part& part = parts[p];
        auto& fv = facs[p];
        std::vector<double> f(n);
        for (uint64_t i = 0; i < k; ++i) {
            const uint8_t* row = rows + i * L.stride;
            if (!keep_row(row, v3, filter)) continue;
            part.dates.emplace_back();
            part.codes.emplace_back();
            part.timestamps.emplace_back();
            emit(row, part.dates.back(), part.codes.back(), part.timestamps.back(), f.data());
            fv.insert(fv.end(), f.begin(), f.end());
        }
    }));
    // Prefix sums of the parts' value counts give each part's start in out.factors: parts with 6,
    // 0 and 9 values start at 0, 6 and 6, for 15 in all.
    std::vector<size_t> offset(parts.size() + 1, 0);
    for (size_t p = 0; p < parts.size(); ++p) offset[p + 1] = offset[p] + facs[p].size();
    out.factors.resize(offset.back());
    // Each part copies into its own range, so the copies can run in parallel, and each part's
    // buffer is freed once it is copied.
    arena.parallel_for(0, parts.size(), [&](size_t p) {
        std::copy(facs[p].begin(), facs[p].end(), out.factors.begin() + static_cast<std::ptrdiff_t>(offset[p]));
        backup_reader::DoubleBuffer().swap(facs[p]);
    });
    Part all;
    join(parts, all);
    out.dates = std::move(all.dates);
    out.codes = std::move(all.codes);
    out.timestamps = std::move(all.timestamps);
    return out;
}

// ---------------------------------------------------------------- factor-only columns

qv::Result<std::vector<double>> read_backup_results_factor_only_with_filter(const std::string& path, uint64_t column,
                                                                            const RowFilter& filter)
{
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kColumnQueries));
    if (o.legacy()) {
        // The opened backup is released before the legacy reader opens the path again.
        o.ob = OpenedBackup();
        return read_legacy_backup_results_factor_only_with_filter(path, column, filter);
    }
    const Header& h = o.h();
    QV_TRY_STATUS(check_version(o, kColumnQueries));
    // An empty file returns before the column check, so any column index is accepted for it.
    if (h.record_count == 0) return std::vector<double>{};
    if (column >= h.factor_count) return column_out_of_range(column, h.factor_count);
    // Versions 1 and 2 run on a private pool of at most 8 threads, and versions 3 and 4 on the
    // shared arena.
    bool v3_layout = h.version == 3 || h.version == 4;
    std::optional<qv::pool::Arena> priv;
    if (!v3_layout) {
        QV_ASSIGN_OR_RETURN(qv::pool::Arena a, capped_private_pool(8));
        priv = std::move(a);
    }
    qv::pool::Arena arena = priv ? *priv : qv::pool::shared_arena();
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kColumnQueries, arena.size(), &arena));
    // One value vector per part, joined in part order after the scan.
    std::vector<std::vector<double>> parts(L.scan.parts());
    QV_TRY_STATUS(L.scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
        auto& out = parts[p];
        for (uint64_t i = 0; i < k; ++i) {
            const uint8_t* row = rows + i * L.stride;
            if (keep_row(row, L.v3, filter)) out.push_back(value_f32(row, L.v3, column));
        }
    }));
    std::vector<double> all;
    for (auto& p : parts) append(all, p);
    return all;
}

qv::Result<std::vector<double>> read_backup_results_factor_only_ultra_fast(const std::string& path, uint64_t column)
{
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kColumnQueries, /*sequential*/ true));
    if (o.legacy()) {
        o.ob = OpenedBackup();
        // A legacy file goes through the filtered reader with an empty filter.
        return read_backup_results_factor_only_with_filter(path, column, RowFilter{});
    }
    const Header& h = o.h();
    QV_TRY_STATUS(check_version(o, kColumnQueries));
    if (h.record_count == 0) return std::vector<double>{};
    if (column >= h.factor_count) return column_out_of_range(column, h.factor_count);
    // Every row is written, so the output is sized to record_count first and each part fills its
    // rows from scan.first(p).
    QV_ASSIGN_OR_RETURN(qv::pool::Arena arena, capped_private_pool(16));
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kColumnQueries, arena.size(), &arena));
    std::vector<double> out;
    try {
        out.assign(h.record_count, 0.0);
    } catch (const std::bad_alloc&) {
        return qv::allocation_error("结果数组", h.record_count, sizeof(double));
    }
    QV_TRY_STATUS(L.scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
        double* dst = out.data() + L.scan.first(p);
        for (uint64_t i = 0; i < k; ++i) dst[i] = value_stored(rows + i * L.stride, L.v3, column);
    }));
    return out;
}

// ---------------------------------------------------------------- single columns

qv::Result<ColumnRows> read_backup_results_single_column_with_filter(const std::string& path, uint64_t column,
                                                                     const RowFilter& filter)
{
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kColumnQueries));
    if (o.legacy()) {
        o.ob = OpenedBackup();
        return read_legacy_backup_results_single_column_with_filter(path, column, filter);
    }
    const Header& h = o.h();
    QV_TRY_STATUS(check_version(o, kColumnQueries));
    if (h.record_count == 0) return ColumnRows{};
    if (column >= h.factor_count) return column_out_of_range(column, h.factor_count);
    bool v3_layout = h.version == 3 || h.version == 4;
    std::optional<qv::pool::Arena> priv;
    if (!v3_layout) {
        QV_ASSIGN_OR_RETURN(qv::pool::Arena a, capped_private_pool(8));
        priv = std::move(a);
    }
    qv::pool::Arena arena = priv ? *priv : qv::pool::shared_arena();
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kColumnQueries, arena.size(), &arena));
    // Each part gathers the date, code and value of its kept rows.
    std::vector<Part> parts(L.scan.parts());
    QV_TRY_STATUS(L.scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t k) {
        Part& out = parts[p];
        for (uint64_t i = 0; i < k; ++i) {
            const uint8_t* row = rows + i * L.stride;
            if (!keep_row(row, L.v3, filter)) continue;
            out.dates.push_back(row_date(row));
            out.codes.push_back(code_text(row, L.v3));
            out.values.push_back(value_f32(row, L.v3, column));
        }
    }));
    Part all;
    join(parts, all);
    return ColumnRows{std::move(all.dates), std::move(all.codes), std::move(all.values)};
}

namespace {

// Both modes of query_backup_single_column decode the same way: every row, stored width.
qv::Result<ColumnRows> single_column_all_rows(const std::string& path, uint64_t column, bool sequential)
{
    // `sequential` reaches open_backup, and below it also decides the pool and the slice size.
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kColumnQueries, sequential));
    if (o.legacy()) {
        o.ob = OpenedBackup();
        return read_backup_results_single_column_with_filter(path, column, RowFilter{});
    }
    const Header& h = o.h();
    QV_TRY_STATUS(check_version(o, kColumnQueries));
    if (h.record_count == 0) return ColumnRows{};
    if (column >= h.factor_count) return column_out_of_range(column, h.factor_count);
    // Sequential mode uses no arena, while batched mode takes a private pool of at most 16.
    std::optional<qv::pool::Arena> arena;
    if (!sequential) {
        QV_ASSIGN_OR_RETURN(qv::pool::Arena a, capped_private_pool(16));
        arena = std::move(a);
    }
    // batches of exactly 10000 rows; a version-4 body is decompressed first on this thread
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kColumnQueries, 0, arena ? &*arena : nullptr,
                                          sequential ? h.record_count : kBatchRows, true));
    // Output is sized to record_count and each slice writes from scan.first(p); in sequential mode
    // the slice size is record_count, so one slice covers all rows.
    ColumnRows out;
    const uint64_t R = h.record_count;
    out.dates.resize(R);
    out.codes.resize(R);
    out.values.resize(R);
    QV_TRY_STATUS(L.scan.run(arena ? &*arena : nullptr, [&](size_t p, const uint8_t* rows, uint64_t k) {
        uint64_t at = L.scan.first(p);
        for (uint64_t i = 0; i < k; ++i) {
            const uint8_t* row = rows + i * L.stride;
            out.dates[at + i] = row_date(row);
            out.codes[at + i] = code_text(row, L.v3);
            out.values[at + i] = value_stored(row, L.v3, column);
        }
    }));
    return out;
}

}  // namespace

qv::Result<ColumnRows> read_backup_results_single_column_ultra_fast_v2(const std::string& path, uint64_t column)
{
    // Batched mode: slices of kBatchRows on a private pool.
    return single_column_all_rows(path, column, false);
}

qv::Result<ColumnRows> read_backup_results_single_column_sequential(const std::string& path, uint64_t column)
{
    // Sequential mode: one pass on the calling thread with no pool.
    return single_column_all_rows(path, column, true);
}

// ---------------------------------------------------------------- column ranges

qv::Result<RangeRows> read_backup_results_columns_range_with_filter(const std::string& path, uint64_t start,
                                                                    uint64_t end, const RowFilter& filter)
{
    // The bounds are compared before the file is opened, so reversed bounds fail even for a
    // missing file.
    if (end < start) return qv::value_error("column_start must be <= column_end");
    QV_ASSIGN_OR_RETURN(Opened o, open_query(path, kColumnQueries));
    RangeRows out;
    if (o.legacy()) {
        o.ob = OpenedBackup();
        QV_ASSIGN_OR_RETURN(LegacyRange r, read_legacy_backup_results_columns_range_with_filter(path, start, end, filter));
        out.legacy = std::move(r);
        return out;
    }
    const Header& h = o.h();
    QV_TRY_STATUS(check_version(o, kColumnQueries));
    if (h.record_count == 0) return out;
    const uint64_t n = h.factor_count;
    // Both bounds are inclusive and must be below the factor count.
    if (start >= n)
        return qv::value_error("起始列索引 " + std::to_string(start) + " 超出范围，因子列数为 " + std::to_string(n));
    if (end >= n)
        return qv::value_error("结束列索引 " + std::to_string(end) + " 超出范围，因子列数为 " + std::to_string(n));
    // With start 2 and end 4, k = 3 and each kept row appends columns 2, 3 and 4, so factors is
    // laid out rows x k.
    const uint64_t k = end - start + 1;
    out.k = k;
    // This query always uses the shared arena, whatever the version.
    qv::pool::Arena arena = qv::pool::shared_arena();
    QV_ASSIGN_OR_RETURN(Located L, locate(o, kColumnQueries, arena.size(), &arena));
    std::vector<Part> parts(L.scan.parts());
    QV_TRY_STATUS(L.scan.run(&arena, [&](size_t p, const uint8_t* rows, uint64_t cnt) {
        Part& part = parts[p];
        for (uint64_t i = 0; i < cnt; ++i) {
            const uint8_t* row = rows + i * L.stride;
            if (!keep_row(row, L.v3, filter)) continue;
            part.dates.push_back(row_date(row));
            part.codes.push_back(code_text(row, L.v3));
            for (uint64_t c = start; c <= end; ++c) part.values.push_back(value_f32(row, L.v3, c));
        }
    }));
    Part all;
    join(parts, all);
    out.dates = std::move(all.dates);
    out.codes = std::move(all.codes);
    out.factors = std::move(all.values);
    return out;
}

}  // namespace qv::backup_store
