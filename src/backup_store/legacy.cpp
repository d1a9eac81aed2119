/*
 * Reads headerless backups made of task-result lists, stored either in blocks that carry a 64-bit
 * byte length or bare, one after another. decode_legacy_list validates a whole list before passing
 * its items on as LegacyItem views into the file bytes, and walk_legacy_file drives it across the
 * file and applies the row filter. Each public reader loads the file into a string and gathers the
 * kept items into its own result shape, so the views live only during the walk.
 */
#include "backup_store/legacy.hpp"

#include <cmath>
#include <limits>

#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"

namespace qv::backup_store {

float LegacyItem::factor(uint64_t j) const { return load<float>(facs + 4 * j); }

std::optional<uint64_t> decode_legacy_list(const uint8_t* data, size_t len,
                                           const std::function<void(const LegacyItem&)>* visit)
{
    // List layout: 8-byte count, then per item an 8-byte date, 8-byte code length m, m code bytes,
    // 8-byte timestamp, 8-byte factor count k and 4k float bytes.
    if (len < 8) return std::nullopt;
    uint64_t count = load<uint64_t>(data);
    uint64_t p = 8;
    // First pass: bounds and UTF-8 of every item; a list is all or nothing.
    for (uint64_t i = 0; i < count; ++i) {
        // Bounds compare against len - p, which cannot wrap since p never passes len; dividing by
        // 4 below likewise keeps 4 * k from overflowing.
        if (len - p < 16) return std::nullopt;
        uint64_t m = load<uint64_t>(data + p + 8);
        p += 16;
        if (m > len - p) return std::nullopt;
        std::string_view code(reinterpret_cast<const char*>(data + p), m);
        if (!utf8_valid(code)) return std::nullopt;
        p += m;
        if (len - p < 16) return std::nullopt;
        uint64_t k = load<uint64_t>(data + p + 8);
        p += 16;
        if (k > (len - p) / 4) return std::nullopt;
        p += 4 * k;
    }
    // This pass reads without checks because the first proved every item fits.
    if (visit) {
        uint64_t q = 8;
        for (uint64_t i = 0; i < count; ++i) {
            LegacyItem it;
            it.date = load<int64_t>(data + q);
            uint64_t m = load<uint64_t>(data + q + 8);
            q += 16;
            it.code = std::string_view(reinterpret_cast<const char*>(data + q), m);
            q += m;
            it.timestamp = load<int64_t>(data + q);
            it.k = load<uint64_t>(data + q + 8);
            q += 16;
            it.facs = data + q;
            q += 4 * it.k;
            (*visit)(it);
        }
    }
    // The size includes the count, so it is at least 8; an empty list is exactly 8 bytes.
    return p;
}

void walk_legacy_file(const uint8_t* data, size_t len, const backup_reader::RowFilter& filter,
                      const std::function<void(const LegacyItem&)>& keep)
{
    const std::function<void(const LegacyItem&)> visit = [&](const LegacyItem& it) {
        if (!filter.pass_date(it.date)) return;
        if (!filter.pass_code(it.code)) return;
        keep(it);
    };
    uint64_t p = 0;
    // Each block is an 8-byte length n and a list that must decode within those n bytes; the walk
    // advances by n whatever the list used and stops at the first block that does not fit or
    // decode.
    while (p + 8 <= len) {
        uint64_t n = load<uint64_t>(data + p);
        if (n > len - p - 8) break;
        if (!decode_legacy_list(data + p + 8, n, nullptr)) break;
        decode_legacy_list(data + p + 8, n, &visit);
        p += 8 + n;
    }
    // From where blocks stopped, bare lists are tried at p; a failure skips 64 bytes, or the
    // remainder, so the scan always ends. A clean block walk leaves p at len and skips this.
    while (p < len) {
        auto size = decode_legacy_list(data + p, len - p, nullptr);
        if (!size) {
            p += std::min<uint64_t>(64, len - p);
            continue;
        }
        decode_legacy_list(data + p, len - p, &visit);
        p += *size;
    }
}

namespace {

// Reads the whole file with the reader family's open/read messages.
qv::Result<std::string> load_file(const std::string& path, const char* open_msg, const char* read_msg)
{
    int err = 0;
    char stage = 0;
    auto bytes = read_whole_file(path, err, stage);
    // Stage 'o' picks the open message, anything else the read message.
    if (!bytes) return qv::io_error(std::string(stage == 'o' ? open_msg : read_msg) + sys_text(err));
    return std::move(*bytes);
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

qv::Result<backup_reader::LegacyRows> read_legacy_backup_results_with_filter(const std::string& path,
                                                                            const backup_reader::RowFilter& f)
{
    QV_ASSIGN_OR_RETURN(std::string bytes,
                        load_file(path, "Failed to open backup file: ", "Failed to read backup file: "));
    // An empty file fails here; a file with no kept items fails below.
    if (bytes.empty()) return qv::value_error("Backup file is empty");
    backup_reader::LegacyRows rows;
    walk_legacy_file(u8(bytes), bytes.size(), f, [&](const LegacyItem& it) {
        rows.dates.push_back(it.date);
        rows.codes.emplace_back(it.code);
        rows.timestamps.push_back(it.timestamp);
        rows.factor_counts.push_back(it.k);
        // Factors are appended flat; factor_counts tells how many belong to each row.
        for (uint64_t j = 0; j < it.k; ++j) rows.factors.push_back(it.factor(j));
    });
    if (rows.size() == 0) return qv::value_error("No valid results found in backup file");
    return rows;
}

qv::Result<backup_reader::DateCodeSet> read_existing_backup_legacy_with_filter(const std::string& path,
                                                                              const backup_reader::DateSet* dates)
{
    int err = 0;
    char stage = 0;
    auto bytes = read_whole_file(path, err, stage);
    // Errors keep their errno; an empty file or one with no decodable items gives an empty set,
    // not an error.
    if (!bytes) return qv::os_error(err, sys_text(err));
    backup_reader::DateCodeSet set;
    // Only the date set is given to the filter.
    backup_reader::RowFilter f{dates, nullptr};
    walk_legacy_file(u8(*bytes), bytes->size(), f,
                     [&](const LegacyItem& it) { set.emplace(it.date, std::string(it.code)); });
    return set;
}

namespace {

// The shared steps of the factor-only and single-column readers: the kept rows and F1.
qv::Result<LegacyColumn> read_column(const std::string& path, uint64_t column, const backup_reader::RowFilter& f,
                                     bool with_keys)
{
    QV_ASSIGN_OR_RETURN(std::string bytes, load_file(path, "无法打开备份文件: ", "无法读取备份文件: "));
    if (bytes.empty()) return qv::value_error("备份文件为空");
    LegacyColumn col;
    std::optional<uint64_t> f1;
    walk_legacy_file(u8(bytes), bytes.size(), f, [&](const LegacyItem& it) {
        // F1 is the first kept row's factor count and alone bounds column, after the walk; later
        // shorter rows give NaN. First k = 3 with column 5 fails; column 2 with a later k = 2 row
        // yields NaN there.
        if (!f1) f1 = it.k;
        if (with_keys) {
            col.dates.push_back(it.date);
            col.codes.emplace_back(it.code);
        }
        col.values.push_back(column < it.k ? static_cast<double>(it.factor(column)) : kNaN);
    });
    if (!f1) return qv::value_error("备份文件中没有找到有效结果");
    if (column >= *f1)
        return qv::value_error("列索引 " + std::to_string(column) + " 超出范围，因子列数为 " + std::to_string(*f1));
    return col;
}

}  // namespace

qv::Result<std::vector<double>> read_legacy_backup_results_factor_only_with_filter(
    const std::string& path, uint64_t column, const backup_reader::RowFilter& f)
{
    QV_ASSIGN_OR_RETURN(LegacyColumn col, read_column(path, column, f, false));
    return std::move(col.values);
}

qv::Result<LegacyColumn> read_legacy_backup_results_single_column_with_filter(const std::string& path,
                                                                             uint64_t column,
                                                                             const backup_reader::RowFilter& f)
{
    return read_column(path, column, f, true);
}

qv::Result<LegacyRange> read_legacy_backup_results_columns_range_with_filter(const std::string& path,
                                                                            uint64_t first, uint64_t last,
                                                                            const backup_reader::RowFilter& f)
{
    QV_ASSIGN_OR_RETURN(std::string bytes, load_file(path, "无法打开备份文件: ", "无法读取备份文件: "));
    LegacyRange out;
    walk_legacy_file(u8(bytes), bytes.size(), f, [&](const LegacyItem& it) {
        // Rows too short for first are skipped and the range is clamped per row: first 1, last 10,
        // k 4 gives columns 1 to 3.
        if (it.k == 0 || first >= it.k) return;
        uint64_t hi = std::min<uint64_t>(last, it.k - 1);
        if (first > hi) return;
        out.dates.push_back(it.date);
        out.codes.emplace_back(it.code);
        std::vector<double> v;
        v.reserve(hi - first + 1);
        for (uint64_t j = first; j <= hi; ++j) v.push_back(it.factor(j));
        out.factors.push_back(std::move(v));
    });
    // Empty files and no kept rows give an empty result here.
    return out;
}

}  // namespace qv::backup_store
