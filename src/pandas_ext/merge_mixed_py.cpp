// Joins of tables whose cells are arbitrary Python objects. Reading the tables and turning key cells
// into MergeKey values needs the interpreter; the join itself is the shared native hash join.
#include <algorithm>
#include <string>

#include "binding/binding.hpp"
#include "pandas_ext/join_output_py.hpp"
#include "pandas_ext/merge_key.hpp"

namespace py = qv::py;
namespace pe = qv::pandas_ext;

namespace {

constexpr const char* kNotTwoDimensionalList = "数据必须是二维列表";
constexpr const char* kNoShape = "无法获取数组形状";

// Rows of owned cell references; rows may differ in length (lists of lists).
struct ObjectTable {
    // Cells of all rows back to back; row r spans offsets[r] to offsets[r + 1], and the leading 0
    // makes an empty table report zero rows.
    std::vector<py::Object> cells;
    std::vector<size_t> offsets{0};

    size_t rows() const { return offsets.size() - 1; }
    size_t row_len(size_t r) const { return offsets[r + 1] - offsets[r]; }
    PyObject* cell(size_t r, size_t c) const { return cells[offsets[r] + c].get(); }
    // Zero for an empty table; used for the up-front key checks and as the padding width of a
    // missing side.
    size_t first_row_len() const { return rows() ? row_len(0) : 0; }
};

size_t shape_dim(PyObject* item) { return size_t(py::Converter<uint64_t>::convert(item)); }

ObjectTable extract_from_numpy_like(PyObject* obj) {
    // A missing or failing shape attribute is cleared and replaced by the fixed message.
    PyObject* shape_raw = PyObject_GetAttrString(obj, "shape");
    if (shape_raw == nullptr) {
        PyErr_Clear();
        py::raise_value_error(kNoShape);
    }
    auto shape = py::Object::steal(shape_raw);
    if (!PyTuple_Check(shape.get())) py::raise_type_error("数组形状必须是 (行数, 列数) 元组");
    if (PyTuple_GET_SIZE(shape.get()) != 2) {
        py::raise_value_error("数组形状必须是二维的 (行数, 列数)，实际维数: " +
                              std::to_string(PyTuple_GET_SIZE(shape.get())));
    }
    const size_t rows = shape_dim(PyTuple_GET_ITEM(shape.get(), 0));
    const size_t cols = shape_dim(PyTuple_GET_ITEM(shape.get(), 1));
    ObjectTable t;
    // The shape is the caller's claim: grow as cells actually arrive.
    t.offsets.reserve(std::min<size_t>(rows, 1u << 20) + 1);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
            // Each cell is fetched as obj[(r, c)], so any object indexable by a pair works; every
            // row gets exactly cols cells.
            auto index = py::Object::steal(Py_BuildValue("(nn)", Py_ssize_t(r), Py_ssize_t(c)));
            t.cells.push_back(py::Object::steal(PyObject_GetItem(obj, index.get())));
        }
        t.offsets.push_back(t.cells.size());
    }
    return t;
}

// The attribute, or an empty object when it is absent. Unlike hasattr, any error other than a
// missing attribute (a `values` property that raises, say) propagates unchanged.
py::Object optional_attr(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v != nullptr) return py::Object::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error_set();
    PyErr_Clear();
    return py::Object();
}

ObjectTable extract_data_as_py_objects(PyObject* obj) {
    // An object is read through its values only when it also has an index attribute; otherwise a
    // list is read directly and anything else must expose a shape.
    if (auto values = optional_attr(obj, "values"); values.get() != nullptr) {
        if (optional_attr(obj, "index").get() != nullptr) return extract_from_numpy_like(values.get());
    }
    if (!PyList_Check(obj)) return extract_from_numpy_like(obj);
    ObjectTable t;
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    t.offsets.reserve(size_t(n) + 1);
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(obj, r);
        // Every row must itself be a list; rows may still differ in length.
        if (!PyList_Check(row)) py::raise_value_error(kNotTwoDimensionalList);
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(row); ++c) {
            t.cells.push_back(py::Object::borrow(PyList_GET_ITEM(row, c)));
        }
        t.offsets.push_back(t.cells.size());
    }
    return t;
}

std::string utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    // A string that cannot be encoded as UTF-8 raises the pending Python error.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) py::throw_error_set();
    return std::string(p, size_t(n));
}

// str(cell) as UTF-8, or nullopt (error cleared) when it cannot be produced.
std::optional<std::string> string_form(PyObject* cell) {
    PyObject* s = PyObject_Str(cell);
    if (s != nullptr) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (p != nullptr) {
            std::string out(p, size_t(n));
            Py_DECREF(s);
            return out;
        }
        Py_DECREF(s);
    }
    PyErr_Clear();
    return std::nullopt;
}

// Tries text first, then anything PyFloat_AsDouble accepts, so 1, 1.0 and True all become the same
// Float bits and match; the Integer branch is reached only when float conversion fails.
pe::MergeKey key_of(PyObject* cell) {
    if (PyUnicode_Check(cell)) return pe::MergeKey::from_text(utf8_of(cell));
    const double d = PyFloat_AsDouble(cell);
    // -1.0 is a valid value, so a failure is recognised only when an error is also set.
    if (!(d == -1.0 && PyErr_Occurred())) return pe::MergeKey::from_float(d);
    PyErr_Clear();
    const long long i = PyLong_AsLongLong(cell);
    if (!(i == -1 && PyErr_Occurred())) return pe::MergeKey::from_integer(i);
    PyErr_Clear();
    auto qualname = py::Object::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(cell)), "__qualname__"));
    // The type's __qualname__ is preferred; tp_name is used when that is not a str.
    const std::string name = PyUnicode_Check(qualname.get()) ? utf8_of(qualname.get())
                                                             : std::string(Py_TYPE(cell)->tp_name);
    // A Timestamp keys by its integer value attribute as nanoseconds; if that is missing or not an
    // int, its str form is used as text.
    if (name == "Timestamp") {
        if (PyObject* v = PyObject_GetAttrString(cell, "value")) {
            const long long ns = PyLong_Check(v) ? PyLong_AsLongLong(v) : -1;
            const bool ok = PyLong_Check(v) && !(ns == -1 && PyErr_Occurred());
            Py_DECREF(v);
            if (ok) return pe::MergeKey::from_timestamp(ns);
        }
        PyErr_Clear();
        if (auto s = string_form(cell)) return pe::MergeKey::from_text(std::move(*s));
    }
    // Any type name containing "date" or "time" qualifies, e.g. timedelta or Datetime; such cells
    // key by their str form.
    const bool date_like = name.find("datetime") != std::string::npos ||
                           name.find("date") != std::string::npos ||
                           name.find("time") != std::string::npos;
    if (date_like) {
        if (auto s = string_form(cell)) return pe::MergeKey::from_text(std::move(*s));
    }
    // A cell no branch could convert raises TypeError naming its type.
    py::raise_type_error("不支持的键类型: " + name + " (尝试转换为字符串或时间戳失败)");
}

pe::MixedKeys extract_keys(const ObjectTable& t, const std::vector<uint64_t>& keys,
                           const char* out_of_range) {
    std::vector<pe::MergeKey> out;
    // Keys are stored row-major, keys.size() per row, matching the width given to MixedKeys.
    out.reserve(t.rows() * keys.size());
    for (size_t r = 0; r < t.rows(); ++r) {
        for (uint64_t k : keys) {
            // Only the first row is checked up front; a shorter later row of a list table is
            // caught here.
            if (k >= t.row_len(r)) py::raise_value_error(out_of_range);
            out.push_back(key_of(t.cell(r, size_t(k))));
        }
    }
    return pe::MixedKeys(std::move(out), t.rows(), keys.size());
}

// Writes one side's cells into the row list from pos and advances pos; a missing side writes
// pad_width Nones. Each item gets a new reference because PyList_SET_ITEM takes ownership.
void put_cells(PyObject* list, Py_ssize_t& pos, const ObjectTable& t, int64_t row,
               size_t pad_width) {
    if (row == pe::kNoRow) {
        for (size_t c = 0; c < pad_width; ++c) PyList_SET_ITEM(list, pos++, Py_NewRef(Py_None));
        return;
    }
    // A present row copies its own length, which for list tables may differ from the padding
    // width.
    for (size_t c = 0; c < t.row_len(size_t(row)); ++c) {
        PyList_SET_ITEM(list, pos++, Py_NewRef(t.cell(size_t(row), c)));
    }
}

}  // namespace

QV_FUNCTION(fast_merge_mixed,
            "fast_merge 的混合类型版本：表可为 DataFrame、NumPy 数组 (含 object)、具 shape 的对象或二维列表，"
            "键可为文本、数值或时间戳 (1、1.0 与 True 相等)。合并行保存原单元格对象，缺失一侧填 None。",
            "left_data", "right_data", "left_keys", "right_keys", py::dflt("how"))
{
    PyObject* left_obj = args.obj(0);
    PyObject* right_obj = args.obj(1);
    const auto left_keys = args.get<std::vector<uint64_t>>(2);
    const auto right_keys = args.get<std::vector<uint64_t>>(3);
    const std::string how_text = args.get_or<std::string>(4, "inner");
    // The key count is checked before either table is read.
    if (left_keys.size() != right_keys.size()) py::raise_value_error(pe::kKeyCountMismatch);
    const ObjectTable left = extract_data_as_py_objects(left_obj);
    const ObjectTable right = extract_data_as_py_objects(right_obj);
    // Key columns are checked only against the first row here; shorter later rows are caught while
    // keys are extracted.
    if (left.rows() > 0) {
        for (uint64_t k : left_keys) {
            if (k >= left.row_len(0)) py::raise_value_error(pe::kLeftKeyOutOfRange);
        }
    }
    if (right.rows() > 0) {
        for (uint64_t k : right_keys) {
            if (k >= right.row_len(0)) py::raise_value_error(pe::kRightKeyOutOfRange);
        }
    }
    // The join kind is validated only after both tables are read and their key ranges checked, so
    // those errors come first.
    const auto how = pe::parse_join_how(how_text);
    if (!how) py::raise_value_error(pe::kUnsupportedHow + how_text);

    // The build table is keyed first, so its conversion errors come first.
    const bool left_builds = *how == pe::JoinHow::Right;
    const ObjectTable& build = left_builds ? left : right;
    const ObjectTable& probe = left_builds ? right : left;
    const auto& build_keys = left_builds ? left_keys : right_keys;
    const auto& probe_keys = left_builds ? right_keys : left_keys;
    const char* build_err = left_builds ? pe::kLeftKeyOutOfRange : pe::kRightKeyOutOfRange;
    const char* probe_err = left_builds ? pe::kRightKeyOutOfRange : pe::kLeftKeyOutOfRange;
    const pe::MixedKeys bk = extract_keys(build, build_keys, build_err);
    const pe::MixedKeys pk = extract_keys(probe, probe_keys, probe_err);
    // A merged row holds references to existing cells: its list and two row numbers.
    const size_t width = std::max(left.first_row_len(), size_t(1)) + right.first_row_len();
    const pe::JoinPairs pairs =
        py::check(pe::hash_join(bk, pk, *how != pe::JoinHow::Inner, *how == pe::JoinHow::Outer,
                                pe::join_row_budget(160 + 8 * width)));

    // Missing sides are padded to the first row's width of their table.
    const size_t probe_pad = probe.first_row_len();
    const size_t build_pad = build.first_row_len();
    // Collection is paused only while the row lists are built and resumes at scope exit, also when
    // an exception leaves the loop.
    pe::pyjoin::GcPause pause;
    const size_t n = pairs.first.size();
    auto rows = py::Object::steal(pe::pyjoin::new_list(Py_ssize_t(n)));
    // Each row list is stored in rows before it is filled, so it is released with rows if a later
    // step fails.
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = pairs.first[i], b = pairs.second[i];
        // Example: a probe row of 3 cells with a missing build side and build_pad 4 gives 7 slots,
        // 3 cells then 4 Nones.
        const size_t width = (p == pe::kNoRow ? probe_pad : probe.row_len(size_t(p))) +
                             (b == pe::kNoRow ? build_pad : build.row_len(size_t(b)));
        PyObject* row = pe::pyjoin::new_list(Py_ssize_t(width));
        PyList_SET_ITEM(rows.get(), Py_ssize_t(i), row);
        Py_ssize_t pos = 0;
        put_cells(row, pos, probe, p, probe_pad);
        put_cells(row, pos, build, b, build_pad);
    }
    // Returns ((first rows, second rows), merged rows), with None for each missing side.
    return pe::pyjoin::join_result(pairs, std::move(rows));
}
