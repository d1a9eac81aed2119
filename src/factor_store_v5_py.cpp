/*
 * Python bindings for the columnar factor store: each function opens the store, or its writer,
 * from a directory path, runs one store operation and returns the result as Python values, arrays
 * and dicts. Errors pass through the check_io helpers, which keep value errors as they are and
 * report other failures as I/O errors.
 */
#include <cmath>
#include <cstdio>

#include "binding/binding.hpp"
#include "factor_store_v5.hpp"

namespace py = qv::py;
namespace fs5 = qv::factor_store_v5;

namespace {

// Store failures reach Python as IOError with the store's own text.
template <class T>
T check_io(qv::Result<T> r)
{
    // Value and Memory errors keep their own kind; any other failure is rewrapped as an I/O error
    // that keeps only its message.
    if (!r.ok() && r.error().kind != qv::ErrorKind::Value && r.error().kind != qv::ErrorKind::Memory)
        return py::check(qv::Result<T>(qv::io_error(r.error().message)));
    return py::check(std::move(r));
}

// Unlike the Result overload, only Value errors keep their kind here; every other kind, Memory
// included, becomes an I/O error with `prefix` put before the message.
void check_io(qv::Status s, const std::string& prefix = "")
{
    if (s.ok()) return;
    if (s.error().kind == qv::ErrorKind::Value) py::check(std::move(s));
    py::check(qv::Status(qv::io_error(prefix + s.error().message)));
}

py::Object suffixed(const std::vector<std::string>& codes)
{
    std::vector<std::string> out;
    out.reserve(codes.size());
    for (const auto& c : codes) out.push_back(fs5::add_exchange_suffix(c));
    return py::from(out);
}

// Flushed after each message so it shows at once even when stdout is buffered, as it is when
// piped.
void print_line(const std::string& s)
{
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

QV_FUNCTION(factor_store_v5_open,
            "创建或打开列式因子存储（factors.colblk + factors.idx）并写入因子名字典；主要用于测试。",
            "store_dir", "factor_names")
{
    auto dir = args.get<py::Path>(0).text;
    auto names = args.get<std::vector<std::string>>(1);
    auto w = check_io(fs5::FactorStoreWriter::open(dir, names));
    // The same check a resumed pipeline run makes before it trusts the stored rows; nothing is
    // written when it fails.
    check_io(w.check_compressed_chunks(), "读取备份失败: ");
    check_io(w.dict().write_idx(dir + "/" + fs5::kIdxName, 0));
    return py::none();
}

QV_FUNCTION(factor_store_v5_info, "返回列式因子存储的元数据：记录数、因子数、是否已投影和因子名。", "store_dir")
{
    auto r = check_io(fs5::FactorStoreReader::open(args.get<py::Path>(0).text));
    py::Dict d;
    d.set("record_count", static_cast<unsigned long long>(r.header().total_records));
    d.set("factor_count", static_cast<unsigned long long>(r.dict().names.size()));
    // Counts as projected only when the header records a nonzero projection offset and the
    // projection index is also present.
    d.set("is_projected", r.header().projection_offset != 0 && r.has_projection_index());
    d.set("factor_names", py::from(r.dict().names));
    return std::move(d).obj();
}

QV_FUNCTION(factor_store_v5_read_factor,
            "读取一个因子：返回 {date_id, code_id, factor}，位置对应 factor_store_v5_template 的 dates 和 stocks，"
            "只含有限值。",
            "store_dir", "col_idx")
{
    auto dir = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    auto r = check_io(fs5::FactorStoreReader::open(dir));
    const uint64_t F = r.dict().names.size();
    // Checked before any factor data is read, so a bad index reaches Python as a value error
    // naming the factor count.
    if (col >= F)
        py::check(qv::Status(qv::value_error("col_idx " + std::to_string(col) + " 超出范围（共 " + std::to_string(F) +
                                             " 个因子）")));
    auto e = check_io(r.read_factor_entries(col));
    py::Dict d;
    d.set("date_id", py::array(std::move(e.date_pos)));
    d.set("code_id", py::array(std::move(e.code_pos)));
    d.set("factor", py::array(std::move(e.values)));
    return std::move(d).obj();
}

QV_FUNCTION(factor_store_v5_template, "由存储得到回测模板坐标：升序去重的日期（int32）和带交易所后缀的股票代码。",
            "store_dir")
{
    auto r = check_io(fs5::FactorStoreReader::open(args.get<py::Path>(0).text));
    auto [dates, codes] = r.template_axes();
    py::Dict d;
    d.set("dates", py::array(std::move(dates)));
    d.set("stocks", suffixed(codes));
    return std::move(d).obj();
}

QV_FUNCTION(factor_store_v5_export_factors_parquet,
            "把指定因子各导出为一个宽表 Parquet 文件（date 列 + 每只股票一列），返回写出的文件数；存储中没有的因子名被跳过。",
            "store_dir", "output_dir", "factor_names", py::dflt("n_jobs"))
{
    auto dir = args.get<py::Path>(0).text;
    auto out = args.get<py::Path>(1).text;
    auto names = args.get<std::vector<std::string>>(2);
    // Without n_jobs, 0 is passed, and the export then creates no shared pool of its own size and
    // runs on the shared pool as it already stands.
    uint64_t n_jobs = args.given(3) ? args.get<uint64_t>(3) : 0;
    // The count covers the listed names found in the store, so a name listed twice counts twice;
    // names the store lacks are skipped without error.
    const uint64_t n = check_io(fs5::export_factors_parquet(dir, out, names, n_jobs));
    return py::from(static_cast<unsigned long long>(n));
}

QV_FUNCTION(factor_store_v5_project_only,
            "只对已有存储执行按因子投影（不重新计算）；已投影的存储保持不变。", "store_dir", py::dflt("n_jobs"))
{
    auto dir = args.get<py::Path>(0).text;
    if (args.given(1)) (void)args.get<uint64_t>(1);
    // The factor names come from the store's own idx file, so the writer is reopened with the
    // dictionary already on disk.
    auto d = fs5::FactorDict::read_idx(dir + "/" + fs5::kIdxName);
    if (!d.ok()) check_io(qv::Status(std::move(d).error()), "读取 idx 失败: ");
    auto w = fs5::FactorStoreWriter::open(dir, d->first.names);
    if (!w.ok()) check_io(qv::Status(std::move(w).error()), "打开存储失败: ");
    // Only a store with projection offset 0 is projected; a store that is already projected is
    // left untouched, and the call still succeeds.
    if (w->projection_offset() == 0) {
        auto s = w->finish_and_project();
        if (!s.ok()) check_io(std::move(s), "投影失败: ");
    }
    return py::none();
}

QV_FUNCTION(factor_store_v5_decompress_inplace, "把存储中压缩的 chunk 原地改写为不压缩格式。", "store_dir")
{
    auto dir = args.get<py::Path>(0).text;
    check_io(fs5::decompress_inplace(dir, print_line));
    return py::none();
}
