// The wide Parquet export of one cached factor column: a "date" column and one float64
// column per stock, written with the Parquet writer's default properties.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>


#include "backup_column_cache.hpp"
#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/replace_target.hpp"
#include "parquet_io/parquet_io.hpp"

namespace qv::backup_column_cache {

namespace bs = qv::backup_store;

namespace {

// Turns an errno-style code into the message text that every I/O error below ends with.
std::string text_of(int err) { return bs::sys_text(err); }

// A name that would put the file outside the output directory is refused.
bool safe_file_name(const std::string& name)
{
    // Only a separator, NUL, "." or ".." is refused here; the length limit is applied in
    // check_names.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Longest file name the export creates: "<name>.parquet" plus its temporary suffix
// ("<kTempMarker><pid>.<n>": at most 10 and 20 digits).
constexpr size_t kNameMax = 255;
constexpr size_t kParquetSuffix = 8;  // ".parquet"
// The temporary suffix is the marker text, up to 10 digits, a dot and up to 20 digits, so its
// length is strlen(kTempMarker) + 31.
size_t temp_suffix_max() { return std::strlen(bs::kTempMarker) + 10 + 1 + 20; }

// Checked in order: empty directory, empty name, unsafe name, then name length, all before any
// file is touched.
qv::Status check_names(const std::string& factor_name, const std::string& output_dir)
{
    if (output_dir.empty()) return qv::value_error("输出目录为空: 请给出已存在的输出目录");
    if (factor_name.empty()) return qv::value_error("因子名称为空: 无法命名输出文件");
    if (!safe_file_name(factor_name))
        return qv::value_error("因子名称 '" + factor_name + "' 无效: 不能包含路径分隔符或为 '.'/'..'");
    // With a marker of m bytes the limit is 255 - 8 - (m + 31) = 216 - m, so even the temporary
    // name, the longest one created, fits the 255-byte file name limit.
    const size_t limit = kNameMax - kParquetSuffix - temp_suffix_max();
    if (factor_name.size() > limit)
        return qv::value_error("因子名称过长: " + std::to_string(factor_name.size()) + " 字节，加上 \".parquet\" 和临时文件后缀后超过文件名上限 " +
                               std::to_string(kNameMax) + " 字节 (最多 " + std::to_string(limit) + " 字节)");
    return qv::ok();
}

// Reads the whole file into a string; on failure the `what` prefix is joined to the error text,
// and the stage from read_whole_file is not used.
qv::Result<std::string> read_file(const std::string& path, const char* what)
{
    int err = 0;
    char stage = 0;
    auto b = bs::read_whole_file(path, err, stage);
    if (!b) return qv::io_error(std::string(what) + text_of(err));
    return std::move(*b);
}

// One entry per record, index-aligned: record i has dates[i], code_ids[i] and values[i].
struct Rows {
    std::vector<int64_t> dates;
    std::vector<uint16_t> code_ids;
    std::vector<double> values;
};

// Current layout: meta.bin holds 4 bytes per record, a 16-bit date id at offset 0 and a 16-bit
// code id at offset 2, and the values come from block g.
qv::Result<Rows> rows_of_current(const std::string& dir, const CacheManifest& m, uint64_t g, uint64_t w, uint64_t p,
                                 const std::string& meta)
{
    const uint64_t N = m.record_count;
    // meta.bin may be longer than needed but never shorter: 1000 records need at least 4000 bytes;
    // its checksum is verified next.
    if (meta.size() / 4 < N) return qv::value_error("meta.bin 与 manifest 不符，缓存可能损坏");
    QV_TRY_STATUS(check_sum(m, "meta.bin", reinterpret_cast<const uint8_t*>(meta.data()), meta.size()));
    std::string dict;
    // The date dictionary is optional; without it the date id itself is used as the date.
    bool have_dict = bs::stat_path(dir + "/dict_dates.bin").has_value();
    if (have_dict) {
        QV_ASSIGN_OR_RETURN(dict, read_file(dir + "/dict_dates.bin", "读取 dict_dates.bin 失败: "));
        QV_TRY_STATUS(check_sum(m, "dict_dates.bin", reinterpret_cast<const uint8_t*>(dict.data()), dict.size()));
    }
    QV_ASSIGN_OR_RETURN(std::string block, read_file(block_path(dir, g), "读取块文件失败: "));
    Rows r;
    QV_ASSIGN_OR_RETURN(auto values, read_factor_from_v2_block(reinterpret_cast<const uint8_t*>(block.data()),
                                                               block.size(), N, w, p));
    r.values.assign(values.begin(), values.end());
    r.dates.resize(N);
    r.code_ids.resize(N);
    const auto* mp = reinterpret_cast<const uint8_t*>(meta.data());
    const auto* dp = reinterpret_cast<const uint8_t*>(dict.data());
    const uint64_t dict_entries = dict.size() / 8;
    for (uint64_t i = 0; i < N; ++i) {
        uint16_t did = bs::load<uint16_t>(mp + 4 * i);
        if (have_dict) {
            // Each id is checked against the table so that the 8-byte load stays inside dict; a
            // 24-byte dictionary accepts only ids 0 to 2.
            if (did >= dict_entries)
                return qv::value_error("dict_dates.bin 缺少日期 id " + std::to_string(did) + "，缓存可能损坏");
            r.dates[i] = bs::load<int64_t>(dp + 8 * did);
        } else {
            r.dates[i] = did;
        }
        r.code_ids[i] = bs::load<uint16_t>(mp + 4 * i + 2);
    }
    return r;
}

// Legacy layout: 12 bytes of meta per record (an int64 date, then a 32-bit code narrowed to 16
// bits) and a memory-mapped block of doubles stored w per record.
qv::Result<Rows> rows_of_legacy(const std::string& dir, const CacheManifest& m, uint64_t g, uint64_t w, uint64_t p,
                                const std::string& meta)
{
    const uint64_t N = m.record_count;
    if (meta.size() / 12 < N) return qv::value_error("meta.bin 与 manifest 不符，缓存可能损坏");
    int err = 0;
    bs::Fd fd = bs::open_fd(block_path(dir, g), O_RDONLY, err);
    if (!fd) return qv::io_error("打开块文件失败: " + text_of(err));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return qv::io_error("映射块文件失败: " + text_of(errno));
    bs::Mapping map;
    if (int e = bs::Mapping::map(fd.get(), static_cast<size_t>(st.st_size), map))
        return qv::io_error("映射块文件失败: " + text_of(e));
    // The mapped block must hold N records of w doubles; the check is skipped when N is 0.
    if (N && map.size() / 8 / w < N) return qv::value_error("块文件与 manifest 不符，缓存可能损坏");
    Rows r;
    r.dates.resize(N);
    r.code_ids.resize(N);
    r.values.resize(N);
    const auto* mp = reinterpret_cast<const uint8_t*>(meta.data());
    for (uint64_t i = 0; i < N; ++i) {
        r.dates[i] = bs::load<int64_t>(mp + 12 * i);
        r.code_ids[i] = static_cast<uint16_t>(bs::load<uint32_t>(mp + 12 * i + 8));
        // Record i's value at position p is double number i*w + p: with w = 4 and p = 1, record 3
        // is read at byte 8*13 = 104.
        r.values[i] = bs::load<double>(map.data() + 8 * (i * w + p));
    }
    return r;
}

}  // namespace

// Checks the column and names, locates the block, decodes the rows, pivots them into a date by
// stock grid, then writes it through a temporary file.
qv::Status export_single_column(const std::string& cache_dir, const CacheManifest& m,
                                const std::map<uint16_t, std::string>& codes, uint64_t column,
                                const std::string& factor_name, const std::string& output_dir)
{
    if (column >= m.factor_count)
        return qv::value_error("列索引 " + std::to_string(column) + " 超出范围 " + std::to_string(m.factor_count));
    QV_TRY_STATUS(check_names(factor_name, output_dir));
    // The target path is checked before any cache file is read.
    QV_TRY_STATUS(qv::replace_target::check(output_dir + "/" + factor_name + ".parquet"));
    const uint64_t B = m.block_cols;
    if (B == 0) return qv::value_error("manifest 的 block_cols 为 0，缓存可能损坏");
    // With block_cols 100, column 250 falls in block g = 2 at position p = 50, and w is that
    // block's width from the manifest.
    const uint64_t g = column / B, p = column - g * B, w = m.block_width(g);

    QV_ASSIGN_OR_RETURN(std::string meta, read_file(cache_dir + "/meta.bin", "读取 meta.bin 失败: "));
    QV_ASSIGN_OR_RETURN(Rows rows, m.is_current() ? rows_of_current(cache_dir, m, g, w, p, meta)
                                                  : rows_of_legacy(cache_dir, m, g, w, p, meta));
    // meta is not needed once the rows are decoded, so its buffer is freed before the grid is
    // allocated.
    std::string().swap(meta);

    // The output's rows and stock columns are the sorted distinct dates and code ids.
    std::vector<int64_t> date_axis = rows.dates;
    std::sort(date_axis.begin(), date_axis.end());
    date_axis.erase(std::unique(date_axis.begin(), date_axis.end()), date_axis.end());
    std::vector<uint16_t> code_axis = rows.code_ids;
    std::sort(code_axis.begin(), code_axis.end());
    code_axis.erase(std::unique(code_axis.begin(), code_axis.end()), code_axis.end());
    // code id -> column; dates -> row
    std::vector<int32_t> col_of(65536, -1);
    for (size_t k = 0; k < code_axis.size(); ++k) col_of[code_axis[k]] = static_cast<int32_t>(k);
    const size_t D = date_axis.size(), C = code_axis.size();
    // column-major: each stock column is one contiguous run, ready for its Arrow array
    std::vector<double> cells(D * C, std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < rows.dates.size(); ++i) {
        // Every row date is on the axis, so lower_bound lands on its exact index.
        size_t d = static_cast<size_t>(std::lower_bound(date_axis.begin(), date_axis.end(), rows.dates[i]) - date_axis.begin());
        cells[static_cast<size_t>(col_of[rows.code_ids[i]]) * D + d] = rows.values[i];  // later rows win
    }

    std::vector<std::string> names;
    std::vector<const double*> columns;
    names.reserve(C);
    columns.reserve(C);
    for (size_t k = 0; k < C; ++k) {
        auto it = codes.find(code_axis[k]);
        // A code id missing from `codes` falls back to its decimal text before the suffix is
        // added.
        names.push_back(with_exchange_suffix(it != codes.end() ? it->second : std::to_string(code_axis[k])));
        columns.push_back(cells.data() + k * D);
    }
    std::string load_error;
    // Getting the Parquet backend can fail, with its reason in load_error; it is asked for only
    // after the grid is built.
    const parquet_io::Api* pio = parquet_io::api(load_error);
    if (!pio) return qv::io_error("创建 Parquet writer 失败: " + load_error);

    // Written beside the target and renamed into place, so a failed export leaves no
    // half-written Parquet file behind.
    const std::string path = output_dir + "/" + factor_name + ".parquet";
    bs::TempSibling tmp;
    if (int e = bs::TempSibling::create(path, tmp)) return qv::io_error("创建文件 " + path + " 失败: " + text_of(e));
    // NaN stays NaN (a missing pair is never null); default writer properties, one record batch.
    auto written = pio->write_wide(tmp.fd(), date_axis, names, columns, /*nan_as_null=*/false, {});
    // Each writer stage maps to its own message, and an unknown stage falls back to the
    // file-creation message; any early return leaves tmp uncommitted.
    switch (written.failed) {
    case parquet_io::Stage::None: break;
    case parquet_io::Stage::Build: return qv::io_error("构建 RecordBatch 失败: " + written.error);
    case parquet_io::Stage::Writer: return qv::io_error("创建 Parquet writer 失败: " + written.error);
    case parquet_io::Stage::Write: return qv::io_error("写入 parquet 失败: " + written.error);
    case parquet_io::Stage::Close: return qv::io_error("关闭 parquet 失败: " + written.error);
    default: return qv::io_error("创建文件 " + path + " 失败: " + written.error);
    }
    // The temporary file is renamed over the target only after a complete write.
    if (int e = tmp.commit()) return qv::io_error("创建文件 " + path + " 失败: " + text_of(e));
    return qv::ok();
}

}  // namespace qv::backup_column_cache
