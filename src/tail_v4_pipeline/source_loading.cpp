/*
 * Builds a dates x stocks float32 matrix (row t is dates[t], column s is stocks[s]) from a wide
 * Parquet file, starting from all NaN. Columns whose name matches a stock are mapped to that
 * matrix column, other columns are ignored, and each file row is placed by its date key; rows
 * whose date is not among the run's dates are dropped.
 */
#include "tail_v4_pipeline/source_loading.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "parquet_io/parquet_io.hpp"
#include "tail_v4_pipeline/legacy_backtest.hpp"

namespace qv::tail_v4 {

using parquet_io::Column;

Result<std::vector<float>> load_source_factor(const std::string& path, const std::vector<int32_t>& dates,
                                              const std::vector<std::string>& stocks)
{
    // Paths ending in .h5 are refused before any reader library is loaded.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".h5") == 0)
        return runtime_error("HDF5 支持未启用（此 wheel 编译时未包含 HDF5 读取库）");
    std::string load_error;
    const parquet_io::Api* pio = parquet_io::api(load_error);
    if (!pio) return runtime_error(load_error);
    auto r = pio->read(path, 8192);
    switch (r.failed) {
    case parquet_io::Stage::None: break;
    case parquet_io::Stage::Open: return runtime_error("打开因子文件失败 " + path + ": " + r.error);
    case parquet_io::Stage::Reader: return runtime_error("创建 parquet 读取器失败 " + path + ": " + r.error);
    case parquet_io::Stage::BatchReader: return runtime_error("构建 parquet 批读取器失败 " + path + ": " + r.error);
    default: return runtime_error("读取 parquet batch 失败 " + path + ": " + r.error);
    }
    std::unordered_map<std::string, size_t> stock_of;
    // With a repeated stock name the last index wins; repeated dates in row_of below behave the
    // same way.
    for (size_t s = 0; s < stocks.size(); ++s) stock_of[stocks[s]] = s;
    int date_col = -1;
    std::vector<std::pair<size_t, size_t>> plan;  // (file column, matrix column)
    for (size_t f = 0; f < r.names.size(); ++f) {
        if (r.names[f] == "date") date_col = static_cast<int>(f);
        else if (auto it = stock_of.find(r.names[f]); it != stock_of.end()) plan.emplace_back(f, it->second);
    }
    if (date_col < 0) return runtime_error("因子文件缺少 date 列: " + path);
    std::unordered_map<int32_t, size_t> row_of;
    for (size_t t = 0; t < dates.size(); ++t) row_of[dates[t]] = t;
    const size_t N = stocks.size();
    std::vector<float> m(dates.size() * N, std::numeric_limits<float>::quiet_NaN());
    // An empty file yields the all-NaN matrix without checking the date column's type.
    if (r.rows == 0) return m;
    const Column& dc = r.columns[static_cast<size_t>(date_col)];
    std::vector<int32_t> keys(static_cast<size_t>(r.rows));
    switch (dc.kind) {
    case Column::Kind::Int32:
    case Column::Kind::Int64:
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(dc.ints[i])));
        break;
    case Column::Kind::Timestamp:
        for (size_t i = 0; i < keys.size(); ++i) {
            // Every timestamp is converted, even on rows that will be skipped, and the first
            // failing conversion fails the whole load.
            QV_ASSIGN_OR_RETURN(keys[i], timestamp_ns_to_date_key(dc.ints[i]));
        }
        break;
    default: return runtime_error("不支持的 date 列类型");
    }
    // When a date appears in several rows, the later row overwrites the earlier values.
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = row_of.find(keys[i]);
        if (it == row_of.end()) continue;
        const size_t t = it->second;
        for (auto [f, s] : plan) {
            const Column& c = r.columns[f];
            // The type check sits inside the row loop, so a non-float stock column only fails the
            // load when some row's date is in the run.
            if (c.kind != Column::Kind::Double && c.kind != Column::Kind::Float)
                return runtime_error("股票列类型不是 float: " + path + " / col_idx=" + std::to_string(f));
            // float64 narrows to float32 (to nearest); infinities, from the file or from the
            // narrowing, are stored as NaN like nulls
            const float v = static_cast<float>(c.reals[i]);
            m[t * N + s] = std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN();
        }
    }
    return m;
}

}  // namespace qv::tail_v4
