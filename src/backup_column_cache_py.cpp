/*
 * Exposes the column-block cache to Python. One function builds or reuses the cache for a backup
 * file and reports the manifest's counts. Two functions read one factor column in compact id form,
 * and two read the code dictionary. Each reading pair has one variant that starts from a backup
 * file through ensure_cache and one that opens a cache directory alone through open_cache_dir.
 * Every cache-layer result is unwrapped by py::check before it is turned into a dict of arrays or
 * of codes.
 */
#include "backup_column_cache.hpp"
#include "backup_reader_py.hpp"
#include "binding/binding.hpp"

namespace py = qv::py;
namespace cc = qv::backup_column_cache;

namespace {

template <class Vec>
py::Object one_dim(Vec&& v)
{
    auto n = static_cast<std::ptrdiff_t>(v.size());
    return qv::backup_py::owned_array(std::move(v), {n});
}

py::Object compact_dict(cc::CompactColumn&& c)
{
    py::Dict d;
    // A legacy cache yields "date" in place of "date_id". Both forms carry "code_id" and "factor",
    // so a caller can tell them apart by testing for "date_id".
    if (c.legacy) {
        d.set("date", one_dim(std::move(c.dates)));
        d.set("code_id", one_dim(std::move(c.legacy_code_ids)));
    } else {
        d.set("date_id", one_dim(std::move(c.date_ids)));
        d.set("code_id", one_dim(std::move(c.code_ids)));
    }
    d.set("factor", one_dim(std::move(c.factor)));
    return std::move(d).obj();
}

py::Object codebook_dict(const std::vector<std::string>& codes)
{
    // The position in `codes` is the code id. For example, {"A", "B"} becomes {0: "A", 1: "B"}.
    py::Object d = py::Object::steal(PyDict_New());
    for (size_t i = 0; i < codes.size(); ++i) {
        py::Object k = py::from(static_cast<unsigned long long>(i));
        py::Object v = py::from(codes[i]);
        // A failed insert raises the Python error that is already set, and the partly filled dict
        // is released with `d`.
        if (PyDict_SetItem(d.get(), k.get(), v.get()) < 0) py::throw_error_set();
    }
    return d;
}

}  // namespace

QV_FUNCTION(build_backup_column_block_cache_single_thread,
            "为备份文件构建列块缓存（单线程），之后按列查询只需读取行索引和一个块文件。\n\n"
            "参数:\n  backup_file: 备份文件路径（v2/v3/v4）\n  block_cols: 每个块的因子列数，默认 32\n"
            "  force_rebuild: 即使缓存有效也重建\n  memory_budget_gb: 块缓冲区内存预算（GB），默认机器内存的三分之一\n\n"
            "返回: {cache_dir, record_count, factor_count, block_cols, code_count, date_count, rebuilt, cache_version}",
            "backup_file", py::dflt("block_cols"), py::dflt("force_rebuild"), py::opt("memory_budget_gb"))
{
    auto path = args.get<py::Path>(0).text;
    // When block_cols is absent it is kDefaultBlockCols, and force defaults to false. An absent
    // budget stays empty, so the cache layer chooses its own default.
    uint64_t block_cols = args.given(1) ? args.get<uint64_t>(1) : cc::kDefaultBlockCols;
    bool force = args.given(2) ? args.get<bool>(2) : false;
    auto budget = args.get_opt<double>(3);
    // The returned manifest supplies every count below. `rebuilt` is reported alongside, so a
    // caller can tell whether a valid cache was reused.
    auto r = py::check(cc::build_cache_internal(path, block_cols, force, budget));
    const auto& m = r.manifest;
    py::Dict d;
    d.set("cache_dir", r.cache_dir);
    d.set("record_count", static_cast<unsigned long long>(m.record_count));
    d.set("factor_count", static_cast<unsigned long long>(m.factor_count));
    d.set("block_cols", static_cast<unsigned long long>(m.block_cols));
    d.set("code_count", static_cast<unsigned long long>(m.code_count));
    d.set("date_count", static_cast<unsigned long long>(m.date_count));
    d.set("rebuilt", r.rebuilt);
    d.set("cache_version", static_cast<unsigned long long>(m.version));
    return std::move(d).obj();
}

QV_FUNCTION(query_backup_single_column_compact_cached,
            "通过列块缓存读取一个因子列（紧凑形式：日期 id、代码 id 和因子值），缓存缺失或失效时按需构建。\n\n"
            "参数:\n  backup_file: 备份文件路径\n  column_index: 因子列索引（0 表示第一个因子列）\n"
            "  build_if_missing: 没有有效缓存时是否构建，默认 True\n\n"
            "返回: {\"date_id\": uint32, \"code_id\": uint16, \"factor\": float64}（旧版缓存为 date/code_id(uint32)/factor）",
            "backup_file", "column_index", py::dflt("build_if_missing"))
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    // Building is on by default. When it is false, ensure_cache reports a missing or stale cache
    // instead of building one.
    bool build = args.given(2) ? args.get<bool>(2) : true;
    auto [dir, m] = py::check(cc::ensure_cache(path, build));
    // Passes true here but false in the cache-directory variant. That flag is the only difference
    // in how the two read the column.
    return compact_dict(py::check(cc::read_compact_column(dir, m, col, true)));
}

QV_FUNCTION(query_backup_single_column_compact_cached_from_cache_dir,
            "从给定的列块缓存目录读取一个因子列（紧凑形式），不检查备份文件。\n\n"
            "参数:\n  cache_dir: 缓存目录\n  column_index: 因子列索引（0 表示第一个因子列）\n\n"
            "返回: {\"date_id\": uint32, \"code_id\": uint16, \"factor\": float64}",
            "cache_dir", "column_index")
{
    auto dir = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    // The manifest comes from the directory alone, and no backup file is opened or compared.
    auto m = py::check(cc::open_cache_dir(dir));
    return compact_dict(py::check(cc::read_compact_column(dir, m, col, false)));
}

QV_FUNCTION(query_backup_codebook_cached,
            "读取备份文件列块缓存的代码字典（代码 id -> 股票代码），缓存缺失或失效时构建。\n\n"
            "参数:\n  backup_file: 备份文件路径\n\n返回: {code_id: code}",
            "backup_file")
{
    auto path = args.get<py::Path>(0).text;
    // Building is always allowed here, unlike the column query, whose caller can turn it off.
    auto [dir, m] = py::check(cc::ensure_cache(path, true));
    return codebook_dict(py::check(cc::read_codebook(dir, m)));
}

QV_FUNCTION(query_backup_codebook_cached_from_cache_dir,
            "读取给定列块缓存目录的代码字典（代码 id -> 股票代码）。\n\n参数:\n  cache_dir: 缓存目录\n\n"
            "返回: {code_id: code}",
            "cache_dir")
{
    auto dir = args.get<py::Path>(0).text;
    auto m = py::check(cc::open_cache_dir(dir));
    return codebook_dict(py::check(cc::read_codebook(dir, m)));
}
