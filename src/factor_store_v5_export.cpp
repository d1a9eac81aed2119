// The store's wide Parquet export (through the Parquet companion library): one file per factor, a "date" column and one float64 column
// per stock (code plus exchange suffix), non-finite values written as NaN.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <limits>

#include "common/pool.hpp"
#include "factor_store_v5.hpp"
#include "parquet_io/parquet_io.hpp"

namespace qv::factor_store_v5 {

namespace bs = qv::backup_store;

namespace {

// Cells of one factor held at once by an export task (float32): 32 MiB. Each further row group
// costs the writer its column chunks' metadata (some 1.6 KB per column), so groups are few and
// large: ten years of 5,000 codes take two.
constexpr size_t kDefaultGroupCells = size_t{8} << 20;

// Path in double quotes with backslash escapes, as the create failure quotes it.
std::string quoted(const std::string& s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

Status write_one(const std::string& store_dir, const std::string& output_dir, const std::string& name, uint64_t col,
                 const std::vector<int32_t>& dates, const std::vector<std::string>& codes,
                 const std::vector<std::string>& column_names, size_t group_cells)
{
    std::string load_error;
    const parquet_io::Api* pio = parquet_io::api(load_error);
    if (!pio) return io_error(load_error);
    QV_ASSIGN_OR_RETURN(FactorStoreReader reader, FactorStoreReader::open(store_dir));
    // Held per task: the factor's cells of a group of dates as float32, one code's dates
    // contiguous, at most group_cells of them; each float64 column is made just before the writer
    // encodes it. A store of more dates than one group holds is written as several row groups,
    // each read from the store on its own, so memory stays bounded whatever the store's length.
    const size_t R = dates.size(), C = codes.size();
    const size_t per_group = C ? std::max<size_t>(1, group_cells / C) : std::max<size_t>(R, 1);
    std::vector<size_t> group_ends;
    for (size_t end = std::min(R, per_group);; end = std::min(R, end + per_group)) {
        group_ends.push_back(end);
        if (end == R) break;
    }
    std::vector<int64_t> dates64(dates.begin(), dates.end());
    std::vector<float> m;
    size_t group_begin = 0, group_rows = 0;
    std::optional<Error> read_error;
    auto prepare = [&](size_t g) {
        group_begin = g ? group_ends[g - 1] : 0;
        group_rows = group_ends[g] - group_begin;
        std::vector<int32_t> part(dates.begin() + group_begin, dates.begin() + group_ends[g]);
        std::vector<float>().swap(m);
        auto r = reader.read_factor_to_matrix(col, part, codes, FactorStoreReader::Layout::ColumnMajor);
        if (!r) {
            read_error = r.error();
            return false;
        }
        m = std::move(*r);
        return true;
    };
    auto fill = [&](size_t c, double* out) {
        const float* in = m.data() + c * group_rows;
        for (size_t r = 0; r < group_rows; ++r)
            out[r] = std::isfinite(in[r]) ? static_cast<double>(in[r]) : std::numeric_limits<double>::quiet_NaN();
    };

    // Written beside the target and renamed into place: a failed export never leaves a
    // half-written file under the factor's name.
    const std::string path = (std::filesystem::path(output_dir) / (name + ".parquet")).string();
    QV_TRY_STATUS(qv::replace_target::check(path));
    bs::TempSibling tmp;
    if (int e = bs::TempSibling::create(path, tmp))
        return io_error("创建 parquet 失败 " + quoted(path) + ": " + bs::sys_text(e));
    auto w = pio->write_wide_by_column(tmp.fd(), dates64, column_names, group_ends, prepare, fill);
    if (read_error) return std::move(*read_error);
    switch (w.failed) {
    case parquet_io::Stage::None: break;
    case parquet_io::Stage::Build: return io_error("构造 RecordBatch 失败: " + w.error);
    case parquet_io::Stage::Writer: return io_error("创建 Parquet writer 失败: " + w.error);
    case parquet_io::Stage::Write: return io_error("写 parquet 失败: " + w.error);
    default: return io_error("关闭 parquet 失败: " + w.error);
    }
    if (int e = tmp.commit()) return io_error("创建 parquet 失败 " + quoted(path) + ": " + bs::sys_text(e));
    return ok();
}

}  // namespace

Result<uint64_t> export_factors_parquet(const std::string& store_dir, const std::string& output_dir,
                                        const std::vector<std::string>& factor_names, uint64_t n_jobs,
                                        size_t group_cells)
{
    if (group_cells == 0) group_cells = kDefaultGroupCells;
    if (n_jobs > 0) (void)pool::create_shared_arena(static_cast<size_t>(std::min<uint64_t>(n_jobs, 1u << 16)));
    QV_ASSIGN_OR_RETURN(FactorStoreReader reader, FactorStoreReader::open(store_dir));
    std::unordered_map<std::string, uint64_t> col_of;
    for (size_t j = 0; j < reader.dict().names.size(); ++j) col_of[reader.dict().names[j]] = j;
    auto [dates, codes] = reader.template_axes();

    std::vector<std::string> column_names;
    column_names.reserve(codes.size());
    for (const auto& c : codes) column_names.push_back(add_exchange_suffix(c));

    // Names that would leave the output directory are refused before anything is written.
    std::vector<std::pair<std::string, uint64_t>> tasks;
    std::unordered_map<std::string, bool> seen;
    for (const auto& n : factor_names) {
        auto it = col_of.find(n);
        if (it == col_of.end()) continue;
        QV_TRY_STATUS(check_export_file_name(n));
        // A repeated name is written once (the same file), but still counted as listed.
        tasks.emplace_back(n, it->second);
    }
    if (output_dir.empty()) return value_error("output_dir 为空");
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return io_error("创建输出目录失败: " + ec.message());

    std::vector<size_t> unique_tasks;
    for (size_t i = 0; i < tasks.size(); ++i)
        if (seen.emplace(tasks[i].first, true).second) unique_tasks.push_back(i);

    std::mutex mu;
    std::optional<Error> first;
    std::atomic<bool> failed{false};
    pool::shared_arena().parallel_for(0, unique_tasks.size(), [&](size_t t) {
        if (failed.load(std::memory_order_relaxed)) return;  // no new task after a failure
        const auto& [name, col] = tasks[unique_tasks[t]];
        auto s = write_one(store_dir, output_dir, name, col, dates, codes, column_names, group_cells);
        if (!s.ok()) {
            std::lock_guard<std::mutex> lock(mu);
            if (!first) first = s.error();
            failed.store(true);
        }
    });
    if (first) return io_error(first->message);
    return static_cast<uint64_t>(tasks.size());
}

}  // namespace qv::factor_store_v5
