#include <cmath>
#include <limits>

#include "binding/binding.hpp"
#include "pandas_ext/join_output_py.hpp"
#include "pandas_ext/merge.hpp"

namespace py = qv::py;
namespace pe = qv::pandas_ext;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends the values of one table row (or NaN for each column when row is missing) to list.
// share[c] >= 0 names an item of list that already holds column c's value: a matched key column
// carries the same bits on both sides, so the second side reuses the first side's float object.
void put_row(PyObject* list, Py_ssize_t& pos, qv::View2<double> t, int64_t row,
             const std::vector<size_t>* cols = nullptr, const std::vector<Py_ssize_t>* share = nullptr) {
    const size_t n = cols ? cols->size() : t.cols;
    for (size_t c = 0; c < n; ++c) {
        PyObject* f;
        if (share != nullptr && row != pe::kNoRow && (*share)[c] >= 0) {
            f = Py_NewRef(PyList_GET_ITEM(list, (*share)[c]));
        } else {
            const double v = row == pe::kNoRow ? kNaN : t(size_t(row), cols ? (*cols)[c] : c);
            f = PyFloat_FromDouble(v);
            if (f == nullptr) py::throw_error_set();
        }
        PyList_SET_ITEM(list, pos++, f);
    }
}

// One merged row per pair: the first table's values, then the second's. The rows of the second
// table come in hash order: they are fetched a few pairs ahead so the Python objects, not the cache
// misses, set the pace.
py::Object merged_rows(const pe::JoinPairs& pairs, qv::View2<double> first, qv::View2<double> second,
                       const std::vector<size_t>* second_cols = nullptr,
                       const std::vector<Py_ssize_t>* share = nullptr) {
    const size_t n = pairs.first.size();
    const size_t width = first.cols + (second_cols ? second_cols->size() : second.cols);
    auto rows = py::Object::steal(pe::pyjoin::new_list(Py_ssize_t(n)));
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const int64_t a = pairs.first[i + kAhead], b = pairs.second[i + kAhead];
            if (a != pe::kNoRow && first.cols > 0) __builtin_prefetch(&first(size_t(a), 0));
            if (b != pe::kNoRow && second.cols > 0) __builtin_prefetch(&second(size_t(b), 0));
        }
        PyObject* row = pe::pyjoin::new_list(Py_ssize_t(width));
        PyList_SET_ITEM(rows.get(), Py_ssize_t(i), row);
        Py_ssize_t pos = 0;
        put_row(row, pos, first, pairs.first[i]);
        put_row(row, pos, second, pairs.second[i], second_cols,
                pairs.first[i] == pe::kNoRow ? nullptr : share);
    }
    return rows;
}

}  // namespace

QV_FUNCTION(fast_merge,
            "按键列对两个 float64 二维数组做哈希连接 (inner/left/right/outer)。返回 ((第一行号列表, "
            "第二行号列表), 合并行列表)；缺失一侧的行号为 None、值为 NaN。键按 64 位比特模式比较。",
            "left_data", "right_data", "left_keys", "right_keys", py::dflt("how"))
{
    auto left = args.array<double>(0, 2);
    auto right = args.array<double>(1, 2);
    const auto left_keys = args.get<std::vector<uint64_t>>(2);
    const auto right_keys = args.get<std::vector<uint64_t>>(3);
    const std::string how = args.get_or<std::string>(4, "inner");
    auto res = py::check(pe::fast_merge(left.view2(), right.view2(), left_keys, right_keys, how));
    const bool right_first = res.how == pe::JoinHow::Right;
    const auto first = right_first ? right.view2() : left.view2();
    const auto second = right_first ? left.view2() : right.view2();
    // Key column c2 of the second table matches key column c1 of the first: same bits.
    const auto& first_keys = right_first ? right_keys : left_keys;
    const auto& second_keys = right_first ? left_keys : right_keys;
    std::vector<Py_ssize_t> share(second.cols, -1);
    for (size_t m = 0; m < second_keys.size(); ++m) share[second_keys[m]] = Py_ssize_t(first_keys[m]);
    pe::pyjoin::GcPause pause;
    auto rows = merged_rows(res.pairs, first, second, nullptr, &share);
    return pe::pyjoin::join_result(res.pairs, std::move(rows));
}

QV_FUNCTION(fast_inner_join_dataframes,
            "对两个数据框 (读取其 values 属性，须为 float64 二维数组) 做内连接，返回合并行列表：左表全部列，"
            "再接右表中不作为连接键的列。",
            "left_df", "right_df", "left_keys", "right_keys")
{
    auto left_values = py::Object::steal(PyObject_GetAttrString(args.obj(0), "values"));
    auto right_values = py::Object::steal(PyObject_GetAttrString(args.obj(1), "values"));
    py::detail::ArrayInfo li, ri;
    auto lref = args.with_prefix(0, [&] {
        return py::detail::take_array(left_values.get(), 'f', 8, "float64", 2, py::Contig::Any, li);
    });
    auto rref = args.with_prefix(1, [&] {
        return py::detail::take_array(right_values.get(), 'f', 8, "float64", 2, py::Contig::Any, ri);
    });
    const py::Array<double> left(std::move(lref), li);
    const py::Array<double> right(std::move(rref), ri);
    const auto left_keys = args.get<std::vector<uint64_t>>(2);
    const auto right_keys = args.get<std::vector<uint64_t>>(3);
    auto pairs = py::check(pe::inner_join_frames(left.view2(), right.view2(), left_keys, right_keys));
    const auto kept = pe::right_columns_without_keys(right.shape(1), right_keys);
    pe::pyjoin::GcPause pause;
    return merged_rows(pairs, left.view2(), right.view2(), &kept);
}
