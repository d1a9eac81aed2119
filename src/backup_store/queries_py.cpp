/*
 * Python entry points for the backup queries. Each function reads its positional arguments, turns
 * the optional date and code lists into sets, calls the matching backup_store or backup_reader
 * query, and unwraps the result with py::check. Results come back as dicts of numpy arrays keyed
 * "date" and "code", plus "timestamp" and "factors", or "factor", or "factors" alone. Legacy
 * results take their own conversion path.
 */
#include "backup_reader_py.hpp"
#include "backup_store/queries.hpp"
#include "backup_store/readers.hpp"
#include "binding/binding.hpp"
#include "common/pool.hpp"

namespace py = qv::py;
namespace bs = qv::backup_store;
using qv::backup_py::code_set_arg;
using qv::backup_py::date_set_arg;
using qv::backup_py::float64_array;
using qv::backup_py::int64_array;
using qv::backup_py::strings_array;

namespace {

// Owns the optional filter sets; filter() hands out pointers into them, so a Filters must outlive
// the query it is passed to, and a set that is absent becomes a null pointer, which means no
// filtering.
struct Filters {
    std::optional<qv::backup_reader::DateSet> dates;
    std::optional<qv::backup_reader::CodeSet> codes;
    qv::backup_reader::RowFilter filter() const
    {
        return {dates ? &*dates : nullptr, codes ? &*codes : nullptr};
    }
};

// dates_at and codes_at are argument positions, which differ between functions (2 and 3, or 3 and
// 4).
Filters filters(py::Args& args, size_t dates_at, size_t codes_at)
{
    Filters f;
    f.dates = date_set_arg(args, dates_at);
    f.codes = code_set_arg(args, codes_at);
    return f;
}

// value_key names the value column; dates and values are moved into their arrays.
py::Object column_dict(bs::ColumnRows&& r, const char* value_key)
{
    py::Dict d;
    d.set("date", int64_array(std::move(r.dates)));
    d.set("code", strings_array(r.codes));
    d.set(value_key, float64_array(std::move(r.values)));
    return std::move(d).obj();
}

// Imports numpy and calls numpy.array on the given list.
py::Object numpy_array_of(py::Object list)
{
    py::Object np = py::Object::steal(PyImport_ImportModule("numpy"));
    return py::Object::steal(PyObject_CallMethod(np.get(), "array", "(O)", list.get()));
}

}  // namespace

QV_FUNCTION(query_backup, "", "backup_file")
{
    auto path = args.get<py::Path>(0).text;
    // Reads every row with no filter.
    return qv::backup_py::backup_results_to_python(py::check(qv::backup_reader::read_backup_results_with_filter(path)));
}

QV_FUNCTION(query_backup_fast,
            "高速并行备份查询函数，专门优化大文件读取\n\n"
            "参数:\n  backup_file: 备份文件路径\n  num_threads: 并行线程数，None 使用共享线程池，0 为默认大小\n"
            "  dates: 只保留这些日期，None 表示不过滤\n  codes: 只保留这些代码，None 表示不过滤\n\n"
            "返回: {\"date\", \"code\", \"timestamp\", \"factors\"} 字典",
            "backup_file", py::opt("num_threads"), py::opt("dates"), py::opt("codes"))
{
    auto path = args.get<py::Path>(0).text;
    auto threads = args.get_opt<uint64_t>(1);
    Filters f = filters(args, 2, 3);
    // When num_threads is None the shared arena is kept; 0 asks for a private pool of the shared
    // size, and any other count asks for a pool of exactly that size.
    qv::pool::Arena arena = qv::pool::shared_arena();
    if (threads) {
        auto a = qv::pool::private_arena(*threads == 0 ? qv::pool::shared_size() : static_cast<size_t>(*threads));
        if (!a.ok()) {
            std::string cause = a.error().message;
            const std::string prefix = "创建线程池失败: ";
            // The pool error may begin with the Chinese prefix, which is stripped so that
            // "创建线程池失败: X" becomes "Failed to create thread pool: X".
            if (cause.rfind(prefix, 0) == 0) cause = cause.substr(prefix.size());
            py::raise_runtime_error("Failed to create thread pool: " + cause);
        }
        arena = std::move(a).value();
    }
    auto res = py::check(bs::read_backup_results_ultra_fast_v4_with_filter(arena, path, f.filter()));
    if (res.legacy) return qv::backup_py::legacy_rows_to_python(std::move(*res.legacy));
    py::Dict d;
    // A file whose header counts no records gives an empty dict.
    if (res.empty_file) return std::move(d).obj();
    const auto R = static_cast<std::ptrdiff_t>(res.dates.size());
    const auto n = static_cast<std::ptrdiff_t>(res.factor_count);
    d.set("date", int64_array(std::move(res.dates)));
    d.set("code", strings_array(res.codes));
    d.set("timestamp", int64_array(std::move(res.timestamps)));
    // factors is a 2-D R x n array only when there are both rows and factor columns; otherwise it
    // is an empty 1-D array.
    if (R > 0 && n > 0) d.set("factors", qv::backup_py::owned_array(std::move(res.factors), {R, n}));
    else d.set("factors", float64_array({}));
    return std::move(d).obj();
}


QV_FUNCTION(query_backup_factor_only,
            "查询备份文件中的指定列因子值（纯因子值数组）\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（0 表示第一个因子列）\n\n返回: 只包含因子值的numpy数组",
            "backup_file", "column_index")
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    // An empty filter keeps every row.
    return float64_array(py::check(bs::read_backup_results_factor_only_with_filter(path, col, {})));
}

QV_FUNCTION(query_backup_factor_only_with_filter,
            "查询备份文件中的指定列因子值（纯因子值数组），支持过滤\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（0 表示第一个因子列）\n  dates: 日期过滤列表，None 表示不过滤\n"
            "  codes: 代码过滤列表，None 表示不过滤\n\n返回: 只包含因子值的numpy数组",
            "backup_file", "column_index", py::opt("dates"), py::opt("codes"))
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    Filters f = filters(args, 2, 3);
    return float64_array(py::check(bs::read_backup_results_factor_only_with_filter(path, col, f.filter())));
}

QV_FUNCTION(query_backup_factor_only_ultra_fast,
            "超高速查询备份文件中的指定列因子值\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（0 表示第一个因子列）\n\n返回: 只包含因子值的numpy数组",
            "backup_file", "column_index")
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    return float64_array(py::check(bs::read_backup_results_factor_only_ultra_fast(path, col)));
}

QV_FUNCTION(query_backup_single_column,
            "查询备份文件中的指定列\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（0 表示第一个因子列）\n  use_single_thread: True 时单线程顺序读取\n\n"
            "返回: {\"date\": 日期数组, \"code\": 代码数组, \"factor\": 指定列的因子值数组}",
            "backup_file", "column_index", py::dflt("use_single_thread"))
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    // use_single_thread is false when it is not given.
    bool single = args.given(2) ? args.get<bool>(2) : false;
    auto rows = py::check(single ? bs::read_backup_results_single_column_sequential(path, col)
                                 : bs::read_backup_results_single_column_ultra_fast_v2(path, col));
    return column_dict(std::move(rows), "factor");
}

QV_FUNCTION(query_backup_single_column_with_filter,
            "查询备份文件中的指定列，支持过滤\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（0 表示第一个因子列）\n  dates: 日期过滤列表，None 表示不过滤\n"
            "  codes: 代码过滤列表，None 表示不过滤\n\n"
            "返回: {\"date\": 日期数组, \"code\": 代码数组, \"factor\": 指定列的因子值数组}",
            "backup_file", "column_index", py::opt("dates"), py::opt("codes"))
{
    auto path = args.get<py::Path>(0).text;
    auto col = args.get<uint64_t>(1);
    Filters f = filters(args, 2, 3);
    return column_dict(py::check(bs::read_backup_results_single_column_with_filter(path, col, f.filter())), "factor");
}

QV_FUNCTION(query_backup_columns_range_with_filter,
            "查询备份文件中的指定列范围，支持过滤\n\n参数:\n  backup_file: 备份文件路径\n"
            "  column_start: 起始因子列索引（含）\n  column_end: 结束因子列索引（含）\n"
            "  dates: 日期过滤列表，None 表示不过滤\n  codes: 代码过滤列表，None 表示不过滤\n\n"
            "返回: {\"date\": 日期数组, \"code\": 代码数组, \"factors\": 指定列范围的因子值矩阵}",
            "backup_file", "column_start", "column_end", py::opt("dates"), py::opt("codes"))
{
    auto path = args.get<py::Path>(0).text;
    auto start = args.get<uint64_t>(1);
    auto end = args.get<uint64_t>(2);
    Filters f = filters(args, 3, 4);
    auto res = py::check(bs::read_backup_results_columns_range_with_filter(path, start, end, f.filter()));
    py::Dict d;
    // Legacy range rows hold one vector per row, so they go to numpy.array as a list of lists to
    // form the matrix.
    if (res.legacy) {
        auto& lg = *res.legacy;
        d.set("date", int64_array(std::move(lg.dates)));
        d.set("code", strings_array(lg.codes));
        std::vector<py::Object> rows;
        rows.reserve(lg.factors.size());
        for (const auto& r : lg.factors) rows.push_back(py::from(r));
        d.set("factors", numpy_array_of(py::list_of(std::move(rows))));
        return std::move(d).obj();
    }
    const auto R = static_cast<std::ptrdiff_t>(res.dates.size());
    d.set("date", int64_array(std::move(res.dates)));
    d.set("code", strings_array(res.codes));
    // The flat row-major values are shaped R x k; with no kept rows an empty 1-D array is returned
    // instead.
    if (R > 0) d.set("factors", py::array(std::move(res.factors), {R, static_cast<std::ptrdiff_t>(res.k)}));
    else d.set("factors", float64_array({}));
    return std::move(d).obj();
}
