/*
 * Neutralizes factor files against one style-factor dataset. The style file is loaded once: rows
 * are grouped by date, and each date with at least kMinStocksPerDate stocks becomes a style
 * matrix, a code index and a precomputed regression operator. The union of codes forms a sorted
 * universe. Each factor file has dates down its rows and stocks across its columns. Per date, the
 * stocks present in both files are ranked, the ranks are regressed on that day's styles, and the
 * residuals go to a same-named Parquet file in the output directory. The batch function runs files
 * largest first on worker threads that pull indices from a shared atomic counter, while a separate
 * thread prints progress.
 */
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


#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/pool.hpp"
#include "common/timestamp.hpp"
#include "parquet_io/parquet_io.hpp"
#include "tail_v2_block_neutralizer.hpp"

namespace qv::factor_neutralization {

namespace fs = std::filesystem;
namespace bs = qv::backup_store;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using parquet_io::Column;

// Every record batch of a Parquet file, through the companion library; `open_prefix` words the
// open failure.
Result<parquet_io::ReadResult> read_all_batches(const std::string& path, const std::string& open_prefix,
                                                uint64_t* file_size = nullptr)
{
    std::error_code ec;
    // The size is read first, both for the caller and to choose the batch row count through
    // batch_rows_for_size; a stat failure returns before the library is loaded.
    auto size = fs::file_size(path, ec);
    if (ec) return runtime_error("获取文件元数据失败: " + ec.message());
    if (file_size) *file_size = size;
    std::string load_error;
    const parquet_io::Api* pio = parquet_io::api(load_error);
    // A null api leaves its reason in load_error, and that reason becomes the error text.
    if (!pio) return runtime_error(load_error);
    auto r = pio->read(path, parquet_io::batch_rows_for_size(size));
    // Each failure stage gets its own message prefix; any stage not listed falls through to the
    // batch-read message.
    switch (r.failed) {
    case parquet_io::Stage::None: return r;
    case parquet_io::Stage::Open: return runtime_error(open_prefix + r.error);
    case parquet_io::Stage::Reader: return runtime_error("创建parquet读取器失败: " + r.error);
    case parquet_io::Stage::BatchReader: return runtime_error("构建记录批次读取器失败: " + r.error);
    default: return runtime_error("读取记录批次失败: " + r.error);
    }
}

// Dates may be stored as 32- or 64-bit integers, and both kinds are read through Column::ints.
bool is_date_kind(const Column& c) { return c.kind == Column::Kind::Int64 || c.kind == Column::Kind::Int32; }
bool is_real_kind(const Column& c) { return c.kind == Column::Kind::Double || c.kind == Column::Kind::Float; }

std::string fixed(double v, int digits)
{
    char buf[64];
    // Rounds to the given number of fractional digits, e.g. fixed(3.14159, 2) gives "3.14".
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void line(const std::string& s)
{
    // Flushed at once so each line appears promptly even when stdout is a pipe.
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
    // style_matrix is column-major (factor j of stock i at j*n+i), so each factor's values across
    // the stocks are contiguous.
    d.style_matrix.resize(n * kStyleCount);
    std::vector<double> X(n * kStyleCount);  // row-major copy for the operator
    for (size_t i = 0; i < n; ++i) {
        d.stock_codes.push_back(rows[i].code);
        // A code repeated within a date keeps the position of its last row in stock_index, but
        // appears twice in stock_codes.
        d.stock_index[rows[i].code] = i;
        for (size_t j = 0; j < kStyleCount; ++j) {
            d.style_matrix[j * n + i] = rows[i].values[j];
            X[i * kStyleCount + j] = rows[i].values[j];
        }
    }
    auto op = tail_v2::regression_operator_exact(X, n, kStyleCount);  // 41 x n, row-major
    // A null operator means the style matrix could not be inverted; the whole date is then
    // rejected.
    if (!op) return runtime_error("风格因子矩阵不可逆，可能存在多重共线性");
    auto stored = std::make_shared<std::vector<double>>(n * kStyleCount);
    // Transposed to n x kStyleCount so the coefficients for stock i sit together at i*kStyleCount,
    // the layout neutralize_factor_file reads as op[rs[i]*kStyleCount+j].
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
    // This size only feeds the log lines and the MB/s figure; read_all_batches reads the file size
    // again on its own.
    auto size = fs::file_size(path, ec);
    if (ec) return runtime_error("获取文件元数据失败: " + ec.message());
    line("📁 文件大小: " + fixed(static_cast<double>(size) / 1024 / 1024, 2) + "MB");
    QV_ASSIGN_OR_RETURN(auto pb, read_all_batches(path, "打开风格数据文件失败: "));
    line("📊 读取完成: " + std::to_string(pb.rows) + "行数据, " + std::to_string(pb.batches) + "个批次");
    std::unordered_map<int64_t, std::vector<StyleRow>> groups;
    // Reserves about one bucket per thousand rows, with at least 100.
    groups.reserve(static_cast<size_t>(std::max<int64_t>(pb.rows / 1000, 100)));
    std::vector<int64_t> date_order;
    const auto t_parse = Clock::now();
    // With no batches the column checks are skipped and date_data stays empty, which fails further
    // down.
    if (pb.batches > 0) {
        // The expected layout is date, code, then kStyleCount style-factor columns.
        if (pb.columns.size() < 2 + kStyleCount)
            return runtime_error("风格数据列数不足: 需要至少43列，实际" + std::to_string(pb.columns.size()) + "列");
        if (!is_date_kind(pb.columns[0])) return runtime_error("日期列类型错误：期望Int64或Int32类型");
        if (pb.columns[1].kind != Column::Kind::String)
            return runtime_error("股票代码列类型错误：期望StringArray或LargeStringArray类型");
        for (size_t j = 0; j < kStyleCount; ++j)
            if (!is_real_kind(pb.columns[2 + j]))
                return runtime_error("风格因子列" + std::to_string(j) + "类型错误：期望Float64或Float32");
        const auto& dates = pb.columns[0].ints;
        for (size_t r = 0; r < dates.size(); ++r) {
            StyleRow row;
            row.code = pb.columns[1].texts[r];
            for (size_t j = 0; j < kStyleCount; ++j) row.values[j] = pb.columns[2 + j].reals[r];
            // try_emplace reports each first sighting of a date, so date_order keeps the order in
            // which dates first appear.
            auto [it, fresh] = groups.try_emplace(dates[r]);
            if (fresh) date_order.push_back(dates[r]);
            it->second.push_back(std::move(row));
        }
    }
    line("⚡ 数据解析耗时: " + fixed(seconds_since(t_parse), 3) + "s");
    const auto t_conv = Clock::now();
    IOOptimizedStyleData data;
    uint64_t stock_count = 0;
    std::vector<int64_t> big;
    for (int64_t d : date_order)
        if (groups[d].size() >= kMinStocksPerDate) big.push_back(d);
    // groups.size() counts every date, small ones included. Ten or fewer convert serially, with a
    // warning per failed date; more convert on the shared pool, where a failed date is silently
    // left out.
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
        // Each task writes only its own slot of days and reads groups through at(), which never
        // inserts, so the map is not changed concurrently.
        pool::shared_arena().parallel_for(0, big.size(), [&](size_t i) {
            auto day = convert_date_data_optimized(groups.at(big[i]));
            if (day) days[i] = std::move(*day);
        });
        // Results are merged on one thread in date_order, so stock_count and date_data need no
        // locking.
        for (size_t i = 0; i < big.size(); ++i)
            if (days[i]) {
                stock_count += days[i]->stock_codes.size();
                data.date_data.emplace(big[i], std::move(*days[i]));
            }
    }
    line("🔄 数据转换耗时: " + fixed(seconds_since(t_conv), 3) + "s");
    if (data.date_data.empty()) return runtime_error("风格数据为空或所有日期的股票数量都少于12只");
    // std::set makes the codes sorted and unique; neutralize_factor_file relies on that order for
    // binary_search.
    std::set<std::string> universe;
    for (const auto& [d, day] : data.date_data) universe.insert(day.stock_codes.begin(), day.stock_codes.end());
    data.universe.assign(universe.begin(), universe.end());
    const double secs = seconds_since(t0);
    line("✅ I/O优化版风格数据加载完成!");
    line("   📊 统计: " + std::to_string(data.date_data.size()) + "个交易日, " + std::to_string(stock_count) + "只股票");
    line("   ⏱️  总耗时: " + fixed(secs, 3) + "s");
    // The rate divides the file size by the total time, parsing and conversion included.
    line("   🚀 I/O速度: " + fixed(static_cast<double>(size) / 1024 / 1024 / secs, 1) + "MB/s");
    return data;
}

// ---------------------------------------------------------------- one factor file

Status neutralize_factor_file(const std::string& path, const std::string& output_dir,
                              const IOOptimizedStyleData& style, bool log_detailed)
{
    const auto t0 = Clock::now();
    uint64_t file_size = 0;
    QV_ASSIGN_OR_RETURN(auto pb, read_all_batches(path, "打开因子文件失败 " + path + ": ", &file_size));
    // Zero batches means no rows at all, and this is reported before any column check.
    if (pb.batches == 0) return runtime_error("因子文件为空");
    const int ncols = static_cast<int>(pb.names.size());
    int date_col = 0;
    // The date column is the last one when it is named "date", otherwise the first; every other
    // column is treated as a stock.
    if (ncols > 0 && pb.names[ncols - 1] == "date") date_col = ncols - 1;
    std::vector<std::string> stock_names;
    std::unordered_map<std::string, size_t> stock_pos;   // a repeated name keeps its last position
    std::unordered_map<std::string, int> first_col;      // ... and its values from its first column
    for (int c = 0; c < ncols; ++c) {
        if (c == date_col) continue;
        const std::string& name = pb.names[c];
        stock_pos[name] = stock_names.size();
        first_col.try_emplace(name, c);
        stock_names.push_back(name);
    }
    const size_t S = stock_names.size();
    // ncols is tested first so pb.columns[date_col] is never read from an empty column list; a
    // file without columns reports as a date-type error.
    if (ncols == 0 || !is_date_kind(pb.columns[date_col])) return runtime_error("日期列类型错误：期望Int64或Int32类型");
    const std::vector<int64_t>& dates = pb.columns[date_col].ints;
    // Only Float64 stock columns carry values; any other type reads as all NaN.
    std::vector<const std::vector<double>*> stock_values(S, nullptr);
    for (size_t s = 0; s < S; ++s) {
        const Column& c = pb.columns[first_col[stock_names[s]]];
        if (c.kind == Column::Kind::Double) stock_values[s] = &c.reals;
    }
    // value(t, s) gives the factor of stock position s at row t, or NaN when that stock's column
    // is not Float64.
    auto value = [&](size_t t, size_t s) {
        return stock_values[s] ? (*stock_values[s])[t] : std::numeric_limits<double>::quiet_NaN();
    };
    const size_t T = dates.size();
    if (log_detailed) {
        const double secs = seconds_since(t0);
        // The rate here covers only reading, since t0 was taken just before read_all_batches.
        line("✅ I/O优化因子文件加载: " + fs::path(path).filename().string() + ", " + std::to_string(T) + "行x" +
             std::to_string(S) + "列, " + fixed(secs, 3) + "s, " +
             fixed(static_cast<double>(file_size) / 1024 / 1024 / secs, 1) + "MB/s");
    }
    // These emptiness checks come after the log line, so an empty file still prints its load
    // figures when log_detailed is set.
    if (T == 0) return runtime_error("因子数据为空：没有日期数据");
    if (S == 0) return runtime_error("因子数据为空：没有股票数据");

    // Common stocks in byte order: (code, stock position).
    std::vector<std::pair<std::string, size_t>> common;
    // stock_pos holds each name once, so common has no duplicate codes.
    for (const auto& [name, pos] : stock_pos)
        if (std::binary_search(style.universe.begin(), style.universe.end(), name)) common.emplace_back(name, pos);
    std::sort(common.begin(), common.end());
    const size_t C = common.size();
    // O is T x C row-major and starts NaN; a row stays NaN when its date has no style data or too
    // few usable stocks, and a cell stays NaN when its value is missing.
    std::vector<double> O(T * C, kNaN);
    for (size_t t = 0; t < T; ++t) {
        auto it = style.date_data.find(dates[t]);
        if (it == style.date_data.end()) continue;
        const auto& day = it->second;
        std::vector<double> v;
        std::vector<size_t> ks, rs;
        // For each common stock, this collects its factor value v, its column k in O and its row r
        // in that day's style matrix; stocks absent that day or with a NaN value are skipped.
        for (size_t k = 0; k < C; ++k) {
            auto r = day.stock_index.find(common[k].first);
            if (r == day.stock_index.end()) continue;
            const double x = value(t, common[k].second);
            if (std::isnan(x)) continue;
            v.push_back(x);
            ks.push_back(k);
            rs.push_back(r->second);
        }
        const size_t m = v.size();
        if (m < kMinStocksPerDate) continue;
        // The regression works on the ranks of the values, not on the raw values.
        const auto ranks = tail_v2::rank_valid_values(v);
        const auto& op = *day.regression_operator;
        const size_t n = day.stock_codes.size();
        double beta[kStyleCount] = {};
        // beta_j is the sum over the m usable stocks of op[r_i][j] * rank_i; the day's stocks
        // without a factor value contribute nothing.
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < kStyleCount; ++j) beta[j] += op[rs[i] * kStyleCount + j] * ranks[i];
        // Each residual is the stock's rank minus its style exposures dotted with beta, read from
        // the column-major style matrix.
        for (size_t i = 0; i < m; ++i) {
            double fit = 0.0;
            for (size_t j = 0; j < kStyleCount; ++j) fit += day.style_matrix[j * n + rs[i]] * beta[j];
            O[t * C + ks[i]] = ranks[i] - fit;
        }
    }

    const auto fname = fs::path(path).filename();
    // A path with no filename component has no output name to write to.
    if (fname.empty()) return runtime_error("无效的文件名");
    const std::string out_path = (fs::path(output_dir) / fname).string();
    std::vector<std::string> names(C);
    std::vector<const double*> cols(C);
    std::vector<double> Ocm(T * C);  // column-major for the writer
    for (size_t k = 0; k < C; ++k) {
        names[k] = common[k].first;
        // Transposes so each stock's T values are contiguous; cols[k] points into Ocm, which
        // therefore must outlive write_wide.
        for (size_t t = 0; t < T; ++t) Ocm[k * T + t] = O[t * C + k];
        cols[k] = Ocm.data() + k * T;
    }
    // Frees the row-major copy before writing, so both T x C matrices are not held through the
    // write.
    std::vector<double>().swap(O);
    std::string load_error;
    const parquet_io::Api* pio = parquet_io::api(load_error);
    if (!pio) return runtime_error(load_error);

    // Written beside the target and renamed over it: the input may be the target itself.
    QV_TRY_STATUS(qv::replace_target::check(out_path));
    bs::TempSibling tmp;
    // create and commit return nonzero system error codes on failure, which sys_text turns into
    // words.
    if (int e = bs::TempSibling::create(out_path, tmp)) return runtime_error("创建输出文件失败: " + bs::sys_text(e));
    parquet_io::WriteOptions opt;
    opt.lz4 = true;
    opt.plain_encoding = true;
    opt.write_batch_size = 10000;
    opt.max_row_group_length = 200000;
    // NaN residuals, including whole rows left unfilled, are written as nulls.
    auto w = pio->write_wide(tmp.fd(), dates, names, cols, /*nan_as_null=*/true, opt);
    switch (w.failed) {
    case parquet_io::Stage::None: break;
    case parquet_io::Stage::Build: return runtime_error("创建RecordBatch失败: " + w.error);
    case parquet_io::Stage::Writer: return runtime_error("创建Arrow写入器失败: " + w.error);
    case parquet_io::Stage::Write: return runtime_error("写入数据失败: " + w.error);
    default: return runtime_error("关闭写入器失败: " + w.error);
    }
    if (int e = tmp.commit()) return runtime_error("创建输出文件失败: " + bs::sys_text(e));
    return ok();
}

// ---------------------------------------------------------------- the directory

std::string format_duration(uint64_t s)
{
    // For example, 3725 seconds gives 1小时2分钟5秒, and anything under a minute shows only seconds.
    if (s >= 3600)
        return std::to_string(s / 3600) + "小时" + std::to_string(s % 3600 / 60) + "分钟" + std::to_string(s % 60) + "秒";
    if (s >= 60) return std::to_string(s / 60) + "分钟" + std::to_string(s % 60) + "秒";
    return std::to_string(s) + "秒";
}

size_t default_thread_count(uint64_t total_memory_kib, size_t pool_threads, size_t files)
{
    // KiB >> 21 counts whole 2 GiB units, and unknown memory (0) counts as 4. The result is the
    // least of that (at least 1), the pool size, the file count and 16; e.g. 16 GiB = 16777216 KiB
    // gives 8.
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
    // Shared as const, so every worker reads the same loaded style data.
    auto style = std::make_shared<const IOOptimizedStyleData>(std::move(loaded));

    std::vector<std::pair<std::string, uint64_t>> files;
    std::error_code ec;
    fs::directory_iterator it(factor_dir, ec);
    if (ec) return runtime_error("读取因子目录失败: " + ec.message());
    // An iteration error after the first entry ends the scan with the files found so far, rather
    // than failing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        // Only .parquet files with a non-empty stem are kept; a file whose size cannot be read
        // sorts as size 0.
        if (p.extension() != ".parquet" || p.stem().empty()) continue;
        std::error_code e2;
        auto sz = fs::file_size(p, e2);
        files.emplace_back(p.string(), e2 ? 0 : sz);
    }
    // Largest first and stable, so equal sizes keep directory order; big files start early and
    // small ones fill in at the end.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    line("📁 找到" + std::to_string(files.size()) + "个因子文件（已按大小排序）");
    if (files.empty()) return runtime_error("未找到任何parquet因子文件");
    fs::create_directories(output_dir, ec);
    if (ec) return runtime_error("创建输出目录失败: " + ec.message());
    const size_t N = files.size();
    size_t threads = num_threads ? static_cast<size_t>(*num_threads)
                                 : default_thread_count(bs::total_memory_bytes() / 1024, pool::shared_arena().size(), N);
    // An explicit num_threads of 0, or a computed 0, falls back to the shared pool size.
    if (threads == 0) threads = pool::shared_size();
    // Requests above 65536 threads are rejected before any thread starts.
    if (threads > (1u << 16)) return runtime_error("创建线程池失败: too many threads requested (" + std::to_string(threads) + ")");
    line("⚡ 使用" + std::to_string(threads) + "个线程进行I/O优化并行处理");

    // next is the shared work index. completed and failed only feed the progress line, so relaxed
    // ordering suffices; results is read only after the joins.
    std::atomic<size_t> completed{0}, failed{0}, next{0};
    // results[i] holds the error text for file i, or nothing on success; each slot is written only
    // by the worker that claimed index i.
    std::vector<std::optional<std::string>> results(N);
    std::mutex mu;
    std::condition_variable cv;
    bool all_done = false;
    // The progress thread looks once a minute, but the end of the work wakes it at once.
    std::thread progress([&] {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked under mu, so setting all_done ends the loop; otherwise the wait
        // times out every 60 seconds and one progress line is printed.
        while (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return all_done; })) {
            const size_t c = completed.load(std::memory_order_relaxed), f = failed.load(std::memory_order_relaxed);
            if (c >= N) break;
            const double el = seconds_since(t0);
            if (c == 0 && el <= 4) continue;
            const double p = static_cast<double>(c) / static_cast<double>(N) * 100.0;
            const double e_min = el / 60.0;
            // Remaining time extrapolates linearly as elapsed*100/p - elapsed; e.g. 10 minutes at
            // 25% leaves 30 minutes.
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
    // No more workers than files are started, even when threads is larger.
    for (size_t w = 0; w < threads && w < N; ++w)
        workers.emplace_back([&, w] {
            const std::string name = "io-worker-" + std::to_string(w);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // fetch_add hands each index to exactly one worker, and a worker stops once the
            // counter reaches N.
            for (size_t i; (i = next.fetch_add(1)) < N;) {
                const auto t1 = Clock::now();
                auto s = neutralize_factor_file(files[i].first, output_dir, *style, log_detailed);
                // utf8_lossy keeps the printed name valid UTF-8 even when the file name is not.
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
    // Workers are joined before all_done is set, so the progress thread never prints after the
    // work ends; notify_all wakes it from its 60-second wait.
    for (auto& w : workers) w.join();
    {
        std::lock_guard<std::mutex> lock(mu);
        all_done = true;
    }
    cv.notify_all();
    progress.join();

    size_t F_ = 0;
    // Failures are counted from results, which matches failed once all workers have joined.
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
    // Failed files are only reported; the function still returns ok.
    return ok();
}

}  // namespace qv::factor_neutralization
