#include "factor_neutralization_io_optimized.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/pool.hpp"
#include "common/timestamp.hpp"
#include "tail_v2_block_neutralizer.hpp"

namespace qv::factor_neutralization {

namespace fs = std::filesystem;
namespace bs = qv::backup_store;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int64_t batch_rows_for(uint64_t file_size, int64_t total_rows)
{
    int64_t b = file_size <= 10485760ull ? 8192 : file_size <= 104857600ull ? 16384 : 32768;
    return std::max<int64_t>(1, std::min<int64_t>(b, total_rows));
}

struct ParquetBatches {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    int64_t rows = 0;
    uint64_t file_size = 0;
};

// Reads every record batch of a Parquet file; `open_prefix` words the open failure.
Result<ParquetBatches> read_all_batches(const std::string& path, const std::string& open_prefix)
{
    ParquetBatches out;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return runtime_error("获取文件元数据失败: " + ec.message());
    out.file_size = size;
    auto in = arrow::io::ReadableFile::Open(path);
    if (!in.ok()) return runtime_error(open_prefix + in.status().ToString());
    auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    if (!reader.ok()) return runtime_error("创建parquet读取器失败: " + reader.status().ToString());
    const int64_t total = (*reader)->parquet_reader()->metadata()->num_rows();
    (*reader)->set_batch_size(batch_rows_for(size, total));
    auto rb = (*reader)->GetRecordBatchReader();
    if (!rb.ok()) return runtime_error("构建记录批次读取器失败: " + rb.status().ToString());
    while (true) {
        std::shared_ptr<arrow::RecordBatch> b;
        auto st = (*rb)->ReadNext(&b);
        if (!st.ok()) return runtime_error("读取记录批次失败: " + st.ToString());
        if (!b) break;
        out.rows += b->num_rows();
        out.batches.push_back(std::move(b));
    }
    return out;
}

// Date column as int64 (Int32 widened); nullopt for any other type.
std::optional<std::vector<int64_t>> date_values(const std::shared_ptr<arrow::Array>& a)
{
    std::vector<int64_t> v(static_cast<size_t>(a->length()));
    if (a->type_id() == arrow::Type::INT64) {
        auto x = std::static_pointer_cast<arrow::Int64Array>(a);
        for (int64_t i = 0; i < a->length(); ++i) v[i] = x->Value(i);
    } else if (a->type_id() == arrow::Type::INT32) {
        auto x = std::static_pointer_cast<arrow::Int32Array>(a);
        for (int64_t i = 0; i < a->length(); ++i) v[i] = x->Value(i);
    } else {
        return std::nullopt;
    }
    return v;
}

// Style values: Float64 as is, Float32 widened, NaN for nulls.
double float_value(const arrow::Array& a, int64_t i)
{
    if (a.IsNull(i)) return kNaN;
    if (a.type_id() == arrow::Type::DOUBLE) return static_cast<const arrow::DoubleArray&>(a).Value(i);
    return static_cast<double>(static_cast<const arrow::FloatArray&>(a).Value(i));
}

std::string string_value(const arrow::Array& a, int64_t i)
{
    if (a.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(a).GetString(i);
    return static_cast<const arrow::LargeStringArray&>(a).GetString(i);
}

Status process_style_batch(const arrow::RecordBatch& b, std::unordered_map<int64_t, std::vector<StyleRow>>& groups,
                           std::vector<int64_t>& date_order)
{
    auto dates = date_values(b.column(0));
    if (!dates) return runtime_error("日期列类型错误：期望Int64或Int32类型");
    auto codes = b.column(1);
    if (codes->type_id() != arrow::Type::STRING && codes->type_id() != arrow::Type::LARGE_STRING)
        return runtime_error("股票代码列类型错误：期望StringArray或LargeStringArray类型");
    std::vector<std::shared_ptr<arrow::Array>> cols;
    for (size_t j = 0; j < kStyleCount; ++j) {
        auto c = b.column(static_cast<int>(2 + j));
        if (c->type_id() != arrow::Type::DOUBLE && c->type_id() != arrow::Type::FLOAT)
            return runtime_error("风格因子列" + std::to_string(j) + "类型错误：期望Float64或Float32");
        cols.push_back(std::move(c));
    }
    for (int64_t r = 0; r < b.num_rows(); ++r) {
        StyleRow row;
        row.code = string_value(*codes, r);
        for (size_t j = 0; j < kStyleCount; ++j) row.values[j] = float_value(*cols[j], r);
        auto [it, fresh] = groups.try_emplace((*dates)[r]);
        if (fresh) date_order.push_back((*dates)[r]);
        it->second.push_back(std::move(row));
    }
    return ok();
}

std::string fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void line(const std::string& s)
{
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------- style data

Result<IOOptimizedStyleDayData> convert_date_data_optimized(const std::vector<StyleRow>& rows)
{
    const size_t n = rows.size();
    IOOptimizedStyleDayData d;
    d.stock_codes.reserve(n);
    d.style_matrix.resize(n * kStyleCount);
    std::vector<double> X(n * kStyleCount);  // row-major copy for the operator
    for (size_t i = 0; i < n; ++i) {
        d.stock_codes.push_back(rows[i].code);
        d.stock_index[rows[i].code] = i;
        for (size_t j = 0; j < kStyleCount; ++j) {
            d.style_matrix[j * n + i] = rows[i].values[j];
            X[i * kStyleCount + j] = rows[i].values[j];
        }
    }
    auto op = tail_v2::regression_operator_exact(X, n, kStyleCount);  // 41 x n, row-major
    if (!op) return runtime_error("风格因子矩阵不可逆，可能存在多重共线性");
    auto stored = std::make_shared<std::vector<double>>(n * kStyleCount);
    for (size_t k = 0; k < kStyleCount; ++k)
        for (size_t i = 0; i < n; ++i) (*stored)[i * kStyleCount + k] = (*op)[k * n + i];
    d.regression_operator = std::move(stored);
    return d;
}

Result<IOOptimizedStyleData> IOOptimizedStyleData::load_from_parquet_io_optimized(const std::string& path)
{
    const auto t0 = Clock::now();
    line("🔄 开始I/O优化版风格数据加载...");
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return runtime_error("获取文件元数据失败: " + ec.message());
    line("📁 文件大小: " + fixed(static_cast<double>(size) / 1024 / 1024, 2) + "MB");
    QV_ASSIGN_OR_RETURN(ParquetBatches pb, read_all_batches(path, "打开风格数据文件失败: "));
    line("📊 读取完成: " + std::to_string(pb.rows) + "行数据, " + std::to_string(pb.batches.size()) + "个批次");
    std::unordered_map<int64_t, std::vector<StyleRow>> groups;
    groups.reserve(static_cast<size_t>(std::max<int64_t>(pb.rows / 1000, 100)));
    std::vector<int64_t> date_order;
    const auto t_parse = Clock::now();
    for (const auto& b : pb.batches) {
        if (b->num_columns() < static_cast<int>(2 + kStyleCount))
            return runtime_error("风格数据列数不足: 需要至少43列，实际" + std::to_string(b->num_columns()) + "列");
        QV_TRY_STATUS(process_style_batch(*b, groups, date_order));
    }
    line("⚡ 数据解析耗时: " + fixed(seconds_since(t_parse), 3) + "s");
    const auto t_conv = Clock::now();
    IOOptimizedStyleData data;
    uint64_t stock_count = 0;
    std::vector<int64_t> big;
    for (int64_t d : date_order)
        if (groups[d].size() >= kMinStocksPerDate) big.push_back(d);
    if (groups.size() <= 10) {
        for (int64_t d : big) {
            auto day = convert_date_data_optimized(groups[d]);
            if (!day) {
                line("警告: 日期" + std::to_string(d) + "数据转换失败");
                continue;
            }
            stock_count += day->stock_codes.size();
            data.date_data.emplace(d, std::move(*day));
        }
    } else {
        std::vector<std::optional<IOOptimizedStyleDayData>> days(big.size());
        pool::shared_arena().parallel_for(0, big.size(), [&](size_t i) {
            auto day = convert_date_data_optimized(groups.at(big[i]));
            if (day) days[i] = std::move(*day);
        });
        for (size_t i = 0; i < big.size(); ++i)
            if (days[i]) {
                stock_count += days[i]->stock_codes.size();
                data.date_data.emplace(big[i], std::move(*days[i]));
            }
    }
    line("🔄 数据转换耗时: " + fixed(seconds_since(t_conv), 3) + "s");
    if (data.date_data.empty()) return runtime_error("风格数据为空或所有日期的股票数量都少于12只");
    std::set<std::string> universe;
    for (const auto& [d, day] : data.date_data) universe.insert(day.stock_codes.begin(), day.stock_codes.end());
    data.universe.assign(universe.begin(), universe.end());
    const double secs = seconds_since(t0);
    line("✅ I/O优化版风格数据加载完成!");
    line("   📊 统计: " + std::to_string(data.date_data.size()) + "个交易日, " + std::to_string(stock_count) + "只股票");
    line("   ⏱️  总耗时: " + fixed(secs, 3) + "s");
    line("   🚀 I/O速度: " + fixed(static_cast<double>(size) / 1024 / 1024 / secs, 1) + "MB/s");
    return data;
}

// ---------------------------------------------------------------- one factor file

Status neutralize_factor_file(const std::string& path, const std::string& output_dir,
                              const IOOptimizedStyleData& style, bool log_detailed)
{
    const auto t0 = Clock::now();
    QV_ASSIGN_OR_RETURN(ParquetBatches pb, read_all_batches(path, "打开因子文件失败 " + path + ": "));
    if (pb.batches.empty()) return runtime_error("因子文件为空");
    const auto schema = pb.batches.front()->schema();
    const int ncols = schema->num_fields();
    int date_col = 0;
    if (ncols > 0 && schema->field(ncols - 1)->name() == "date") date_col = ncols - 1;
    std::vector<std::string> stock_names;
    std::unordered_map<std::string, size_t> stock_pos;   // a repeated name keeps its last position
    std::unordered_map<std::string, int> first_col;      // ... and its values from its first column
    for (int c = 0; c < ncols; ++c) {
        if (c == date_col) continue;
        const std::string& name = schema->field(c)->name();
        stock_pos[name] = stock_names.size();
        first_col.try_emplace(name, c);
        stock_names.push_back(name);
    }
    const size_t S = stock_names.size();
    std::vector<int> col_of(S);
    for (size_t s = 0; s < S; ++s) col_of[s] = first_col[stock_names[s]];

    // Factor matrix F (T x S), row-major, from every batch in file order.
    std::vector<std::vector<double>> rows_of(pb.batches.size());
    std::vector<std::vector<int64_t>> dates_of(pb.batches.size());
    std::vector<std::string> errors(pb.batches.size());
    auto convert = [&](size_t bi) {
        const auto& b = *pb.batches[bi];
        auto d = date_values(b.column(date_col));
        if (!d) {
            errors[bi] = "日期列类型错误：期望Int64或Int32类型";
            return;
        }
        const int64_t n = b.num_rows();
        std::vector<double> m(static_cast<size_t>(n) * S, kNaN);
        for (size_t s = 0; s < S; ++s) {
            auto a = b.column(col_of[s]);
            if (a->type_id() != arrow::Type::DOUBLE) continue;  // only Float64 columns carry values
            auto x = std::static_pointer_cast<arrow::DoubleArray>(a);
            for (int64_t r = 0; r < n; ++r)
                if (!x->IsNull(r)) m[static_cast<size_t>(r) * S + s] = x->Value(r);
        }
        rows_of[bi] = std::move(m);
        dates_of[bi] = std::move(*d);
    };
    if (pb.batches.size() < 5)
        for (size_t i = 0; i < pb.batches.size(); ++i) convert(i);
    else
        pool::shared_arena().parallel_for(0, pb.batches.size(), convert);
    for (const auto& e : errors)
        if (!e.empty()) return runtime_error(e);
    std::vector<int64_t> dates;
    std::vector<double> F;
    for (size_t i = 0; i < pb.batches.size(); ++i) {
        dates.insert(dates.end(), dates_of[i].begin(), dates_of[i].end());
        F.insert(F.end(), rows_of[i].begin(), rows_of[i].end());
    }
    const size_t T = dates.size();
    if (log_detailed) {
        const double secs = seconds_since(t0);
        line("✅ I/O优化因子文件加载: " + fs::path(path).filename().string() + ", " + std::to_string(T) + "行x" +
             std::to_string(S) + "列, " + fixed(secs, 3) + "s, " +
             fixed(static_cast<double>(pb.file_size) / 1024 / 1024 / secs, 1) + "MB/s");
    }
    if (T == 0) return runtime_error("因子数据为空：没有日期数据");
    if (S == 0) return runtime_error("因子数据为空：没有股票数据");

    // Common stocks in byte order: (code, stock position).
    std::vector<std::pair<std::string, size_t>> common;
    for (const auto& [name, pos] : stock_pos)
        if (std::binary_search(style.universe.begin(), style.universe.end(), name)) common.emplace_back(name, pos);
    std::sort(common.begin(), common.end());
    const size_t C = common.size();
    std::vector<double> O(T * C, kNaN);
    for (size_t t = 0; t < T; ++t) {
        auto it = style.date_data.find(dates[t]);
        if (it == style.date_data.end()) continue;
        const auto& day = it->second;
        std::vector<double> v;
        std::vector<size_t> ks, rs;
        for (size_t k = 0; k < C; ++k) {
            auto r = day.stock_index.find(common[k].first);
            if (r == day.stock_index.end()) continue;
            const double x = F[t * S + common[k].second];
            if (std::isnan(x)) continue;
            v.push_back(x);
            ks.push_back(k);
            rs.push_back(r->second);
        }
        const size_t m = v.size();
        if (m < kMinStocksPerDate) continue;
        const auto ranks = tail_v2::rank_valid_values(v);
        const auto& op = *day.regression_operator;
        const size_t n = day.stock_codes.size();
        double beta[kStyleCount] = {};
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < kStyleCount; ++j) beta[j] += op[rs[i] * kStyleCount + j] * ranks[i];
        for (size_t i = 0; i < m; ++i) {
            double fit = 0.0;
            for (size_t j = 0; j < kStyleCount; ++j) fit += day.style_matrix[j * n + rs[i]] * beta[j];
            O[t * C + ks[i]] = ranks[i] - fit;
        }
    }

    const auto fname = fs::path(path).filename();
    if (fname.empty()) return runtime_error("无效的文件名");
    const std::string out_path = (fs::path(output_dir) / fname).string();
    std::vector<std::shared_ptr<arrow::Field>> fields{arrow::field("date", arrow::int64(), false)};
    std::vector<std::shared_ptr<arrow::Array>> arrays(C + 1);
    {
        arrow::Int64Builder b;
        auto st = b.AppendValues(dates);
        if (st.ok()) st = b.Finish(&arrays[0]);
        if (!st.ok()) return runtime_error("创建RecordBatch失败: " + st.ToString());
    }
    for (size_t k = 0; k < C; ++k) fields.push_back(arrow::field(common[k].first, arrow::float64(), true));
    std::vector<std::string> col_errors(C);
    pool::shared_arena().parallel_for(0, C, [&](size_t k) {
        arrow::DoubleBuilder b;
        auto st = b.Reserve(static_cast<int64_t>(T));
        for (size_t t = 0; t < T && st.ok(); ++t) {
            const double x = O[t * C + k];
            if (std::isnan(x)) b.UnsafeAppendNull();
            else b.UnsafeAppend(x);
        }
        if (st.ok()) st = b.Finish(&arrays[k + 1]);
        if (!st.ok()) col_errors[k] = st.ToString();
    });
    for (const auto& e : col_errors)
        if (!e.empty()) return runtime_error("创建RecordBatch失败: " + e);
    auto schema_out = arrow::schema(fields);
    auto batch = arrow::RecordBatch::Make(schema_out, static_cast<int64_t>(T), arrays);
    if (auto v = batch->Validate(); !v.ok()) return runtime_error("创建RecordBatch失败: " + v.ToString());

    // Written beside the target and renamed over it: the input may be the target itself.
    bs::TempSibling tmp;
    if (int e = bs::TempSibling::create(out_path, tmp)) return runtime_error("创建输出文件失败: " + bs::sys_text(e));
    int fd = ::dup(tmp.fd());
    if (fd < 0) return runtime_error("创建输出文件失败: " + bs::sys_text(errno));
    auto out = arrow::io::FileOutputStream::Open(fd);
    if (!out.ok()) {
        ::close(fd);
        return runtime_error("创建输出文件失败: " + out.status().ToString());
    }
    auto props = parquet::WriterProperties::Builder()
                     .compression(parquet::Compression::LZ4_HADOOP)
                     ->encoding(parquet::Encoding::PLAIN)
                     ->write_batch_size(10000)
                     ->max_row_group_length(200000)
                     ->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema_out, arrow::default_memory_pool(), *out, props,
                                                   parquet::default_arrow_writer_properties());
    if (!writer.ok()) return runtime_error("创建Arrow写入器失败: " + writer.status().ToString());
    if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return runtime_error("写入数据失败: " + st.ToString());
    auto st = (*writer)->Close();
    if (st.ok()) st = (*out)->Close();
    if (!st.ok()) return runtime_error("关闭写入器失败: " + st.ToString());
    if (int e = tmp.commit()) return runtime_error("创建输出文件失败: " + bs::sys_text(e));
    return ok();
}

// ---------------------------------------------------------------- the directory

std::string format_duration(uint64_t s)
{
    if (s >= 3600)
        return std::to_string(s / 3600) + "小时" + std::to_string(s % 3600 / 60) + "分钟" + std::to_string(s % 60) + "秒";
    if (s >= 60) return std::to_string(s / 60) + "分钟" + std::to_string(s % 60) + "秒";
    return std::to_string(s) + "秒";
}

size_t default_thread_count(uint64_t total_memory_kib, size_t pool_threads, size_t files)
{
    const uint64_t M = total_memory_kib ? total_memory_kib >> 21 : 4;
    return static_cast<size_t>(
        std::min<uint64_t>({std::max<uint64_t>(M, 1), pool_threads, static_cast<uint64_t>(files), 16}));
}

Status batch_factor_neutralization(const std::string& style_path, const std::string& factor_dir,
                                   const std::string& output_dir, std::optional<uint64_t> num_threads,
                                   bool log_detailed)
{
    const auto t0 = Clock::now();
    line("🚀 开始I/O优化版批量因子中性化处理...");
    line("📖 正在使用I/O优化加载风格数据...");
    QV_ASSIGN_OR_RETURN(IOOptimizedStyleData loaded, IOOptimizedStyleData::load_from_parquet_io_optimized(style_path));
    auto style = std::make_shared<const IOOptimizedStyleData>(std::move(loaded));

    std::vector<std::pair<std::string, uint64_t>> files;
    std::error_code ec;
    fs::directory_iterator it(factor_dir, ec);
    if (ec) return runtime_error("读取因子目录失败: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        if (p.extension() != ".parquet" || p.stem().empty()) continue;
        std::error_code e2;
        auto sz = fs::file_size(p, e2);
        files.emplace_back(p.string(), e2 ? 0 : sz);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    line("📁 找到" + std::to_string(files.size()) + "个因子文件（已按大小排序）");
    if (files.empty()) return runtime_error("未找到任何parquet因子文件");
    fs::create_directories(output_dir, ec);
    if (ec) return runtime_error("创建输出目录失败: " + ec.message());
    const size_t N = files.size();
    size_t threads = num_threads ? static_cast<size_t>(*num_threads)
                                 : default_thread_count(bs::total_memory_bytes() / 1024, pool::shared_arena().size(), N);
    if (threads == 0) threads = pool::shared_size();
    if (threads > (1u << 16)) return runtime_error("创建线程池失败: too many threads requested (" + std::to_string(threads) + ")");
    line("⚡ 使用" + std::to_string(threads) + "个线程进行I/O优化并行处理");

    std::atomic<size_t> completed{0}, failed{0}, next{0};
    std::vector<std::optional<std::string>> results(N);
    std::mutex mu;
    std::condition_variable cv;
    bool all_done = false;
    // The progress thread looks once a minute, but the end of the work wakes it at once.
    std::thread progress([&] {
        std::unique_lock<std::mutex> lock(mu);
        while (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return all_done; })) {
            const size_t c = completed.load(std::memory_order_relaxed), f = failed.load(std::memory_order_relaxed);
            if (c >= N) break;
            const double el = seconds_since(t0);
            if (c == 0 && el <= 4) continue;
            const double p = static_cast<double>(c) / static_cast<double>(N) * 100.0;
            const double e_min = el / 60.0;
            const double remain = p > 0 ? std::max(e_min * 100.0 / p - e_min, 0.0) : 0.0;
            std::printf("\r[%s] 📊 处理进度: %zu/%zu (%s%%) - 成功: %zu, 失败: %zu - 已用时间: %s - 预计剩余: %s",
                        local_time_format("%Y-%m-%d %H:%M:%S").c_str(), c, N, fixed(p, 1).c_str(), c - f, f,
                        format_duration(static_cast<uint64_t>(el)).c_str(),
                        format_duration(static_cast<uint64_t>(remain * 60.0)).c_str());
            std::fflush(stdout);
        }
    });
    // Workers take files largest first; each is named for the process list (15 bytes at most).
    std::vector<std::thread> workers;
    for (size_t w = 0; w < threads && w < N; ++w)
        workers.emplace_back([&, w] {
            const std::string name = "io-worker-" + std::to_string(w);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            for (size_t i; (i = next.fetch_add(1)) < N;) {
                const auto t1 = Clock::now();
                auto s = neutralize_factor_file(files[i].first, output_dir, *style, log_detailed);
                const std::string fname = bs::utf8_lossy(fs::path(files[i].first).filename().string());
                if (log_detailed) {
                    if (s.ok()) line("✅ I/O优化完成: " + fname + " (" + fixed(seconds_since(t1), 3) + "s)");
                    else
                        std::fprintf(stderr, "❌ I/O优化处理失败: %s (%ss) - %s\n", fname.c_str(),
                                     fixed(seconds_since(t1), 3).c_str(), s.error().message.c_str());
                }
                if (!s.ok()) {
                    results[i] = s.error().message;
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
                completed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& w : workers) w.join();
    {
        std::lock_guard<std::mutex> lock(mu);
        all_done = true;
    }
    cv.notify_all();
    progress.join();

    size_t F_ = 0;
    for (const auto& r : results) F_ += r.has_value();
    const size_t S_ = N - F_;
    const double secs = std::max(0.0, seconds_since(t0));
    const double minutes = secs / 60.0;
    std::puts("");
    line("🎉 I/O优化版批量因子中性化处理完成!");
    line(std::string(60, '='));
    line("📊 处理统计:");
    line("   总文件数: " + std::to_string(N));
    line("   成功处理: " + std::to_string(S_) + " (" + fixed(static_cast<double>(S_) / N * 100.0, 1) + "%)");
    line("   失败文件: " + std::to_string(F_));
    line("   总用时: " + fixed(minutes, 1) + "分钟 (" + fixed(secs, 1) + "秒)");
    line("   平均处理速度: " + fixed(static_cast<double>(N) / minutes, 1) + " 文件/分钟");
    line("   平均单文件用时: " + fixed(secs / N, 3) + "秒");
    line("   I/O优化效果: ⚡ 缓冲读取 + 🔄 批处理优化 + 📊 自适应配置");
    if (F_ > 0) line("⚠️  警告: " + std::to_string(F_) + "个文件处理失败，请检查错误日志");
    return ok();
}

}  // namespace qv::factor_neutralization
