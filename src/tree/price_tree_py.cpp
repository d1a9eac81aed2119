/*
 * Exposes PriceTree to Python as a heap type built from `spec`, where each instance owns one
 * PriceTree on the C++ heap, created in tree_new and deleted in tree_dealloc. The five methods
 * unpack arrays or call the tree's report functions and turn strings, pairs and statistics into
 * Python objects. The thirty read-only properties share one getter that receives its Prop through
 * the getset closure. Cached counts come straight from stats(), while shape measures call the
 * tree's calculate_* methods on each read.
 */
#include <new>

#include "binding/binding.hpp"
#include "binding/registry.hpp"
#include "tree/price_tree.hpp"

namespace py = qv::py;
using qv::tree::PriceTree;

namespace {

// PyObject_HEAD must stay first so the reinterpret_cast from PyObject* in tree_of, tree_new and
// tree_dealloc lines up; `tree` is owned by the object and set once, in tree_new.
struct PriceTreeObject {
    PyObject_HEAD
    PriceTree* tree;
};

// No null check: every instance returned by tree_new already holds a tree.
PriceTree& tree_of(PyObject* self) { return *reinterpret_cast<PriceTreeObject*>(self)->tree; }

PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // Either pointer may be null; any positional or keyword argument is refused, so PriceTree(1)
    // and PriceTree(x=1) both raise TypeError.
    if ((args != nullptr && PyTuple_GET_SIZE(args) != 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "PriceTree() takes no arguments");
        return nullptr;
    }
    // nothrow turns a failed allocation into MemoryError instead of letting an exception escape
    // the slot; creating the tree before the object means a returned object always has one.
    auto* tree = new (std::nothrow) PriceTree();
    if (tree == nullptr) return PyErr_NoMemory();
    PyObject* obj = type->tp_alloc(type, 0);
    // tp_alloc has already set the Python error, and the tree is deleted here so it does not leak.
    if (obj == nullptr) {
        delete tree;
        return nullptr;
    }
    reinterpret_cast<PriceTreeObject*>(obj)->tree = tree;
    return obj;
}

void tree_dealloc(PyObject* self)
{
    delete reinterpret_cast<PriceTreeObject*>(self)->tree;  // nodes live in one vector: no deep recursion
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // Instances of a heap type hold a reference to their type, released last because tp_free still
    // reads it through tp.
    Py_DECREF(tp);
}

py::Object str_pairs(const std::vector<PriceTree::StrPair>& pairs)
{
    std::vector<py::Object> items;
    items.reserve(pairs.size());
    // Each pair becomes a 2-tuple of strings and the list keeps the tree's order.
    for (const auto& [a, b] : pairs) items.push_back(py::tuple(a, b));
    return py::list_of(std::move(items));
}

}  // namespace

QV_METHOD(price_tree_build, "build_tree", "", "times", "prices", "volumes")
{
    // Positions 0, 1 and 2 match the names in QV_METHOD.
    auto times = args.array<int64_t>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    // build_tree refuses prices or volumes shorter than times and leaves the tree unchanged; its
    // Status goes through py::check before None is returned.
    py::check(tree_of(args.self()).build_tree(times.view1(), prices.view1(), volumes.view1()));
    return py::none();
}

QV_METHOD(price_tree_structure, "get_tree_structure", "")
{
    const auto& tree = tree_of(args.self());
    // The size check runs first, so a deep tree whose drawing would not fit in memory is refused
    // before any text is built.
    py::check(tree.check_structure_size());
    return py::from(tree.tree_structure());
}

QV_METHOD(price_tree_visualization, "get_visualization_data", "")
{
    const auto& tree = tree_of(args.self());
    py::check(tree.check_visualization_size());
    // Both lists come in pre-order, and each list element is an (id, label) or (parent id, child
    // id) pair.
    auto [nodes, edges] = tree.collect_visualization_data();
    return py::tuple(str_pairs(nodes), str_pairs(edges));
}

QV_METHOD(price_tree_statistics, "get_tree_statistics", "")
{
    return str_pairs(tree_of(args.self()).tree_statistics());
}

QV_METHOD(price_tree_all_features, "get_all_features", "")
{
    const auto f = tree_of(args.self()).features();
    // i converts counts to double, so every value in this dict is a float: total_nodes 7 becomes
    // 7.0, whereas the total_nodes property returns the int 7.
    auto d = [](double v) { return v; };
    auto i = [](int64_t v) { return static_cast<double>(v); };
    // Seven groups, each nested under its own key in `all`.
    py::Dict structure, distribution, balance, path_tree, shape, efficiency, data;
    structure.set("min_depth", i(f.min_depth)).set("max_depth", i(f.max_depth)).set("avg_depth", d(f.avg_depth));
    structure.set("total_nodes", i(f.total_nodes)).set("leaf_nodes", i(f.leaf_nodes));
    structure.set("internal_nodes", i(f.internal_nodes));
    distribution.set("leaf_internal_ratio", d(f.leaf_internal_ratio)).set("degree_one_nodes", i(f.degree_one_nodes));
    distribution.set("degree_two_nodes", i(f.degree_two_nodes)).set("degree_ratio", d(f.degree_ratio));
    balance.set("avg_balance_factor", d(f.avg_balance_factor)).set("max_balance_factor", i(f.max_balance_factor));
    balance.set("skewness", d(f.skewness));
    path_tree.set("avg_path_length", d(f.avg_path_length)).set("max_path_length", i(f.max_path_length));
    path_tree.set("avg_subtree_nodes", d(f.avg_subtree_nodes)).set("max_subtree_nodes", i(f.max_subtree_nodes));
    shape.set("min_width", i(f.widths.min_width)).set("max_width", i(f.widths.max_width));
    shape.set("avg_width", d(f.widths.avg_width)).set("completeness", d(f.completeness));
    shape.set("density", d(f.density)).set("critical_nodes", i(f.critical_nodes));
    efficiency.set("asl", d(f.asl)).set("wpl", d(f.wpl)).set("diameter", i(f.diameter));
    data.set("total_volume", d(f.total_volume)).set("avg_volume_per_node", d(f.avg_volume_per_node));
    data.set("min_price", d(f.min_price)).set("max_price", d(f.max_price));
    data.set("earliest_time", i(f.earliest_time)).set("latest_time", i(f.latest_time));
    // Each group dict is moved into `all`, so the result is a two-level dict.
    py::Dict all;
    all.set("structure", std::move(structure).obj()).set("distribution", std::move(distribution).obj());
    all.set("balance", std::move(balance).obj()).set("path_tree", std::move(path_tree).obj());
    all.set("shape", std::move(shape).obj()).set("efficiency", std::move(efficiency).obj());
    all.set("data", std::move(data).obj());
    return std::move(all).obj();
}

namespace {

// ---------------------------------------------------------------- properties

enum class Prop {
    min_depth, max_depth, avg_depth, total_nodes, leaf_nodes, internal_nodes, leaf_internal_ratio,
    degree_one_nodes, degree_two_nodes, degree_ratio, avg_balance_factor, max_balance_factor, skewness,
    avg_path_length, max_path_length, avg_subtree_nodes, max_subtree_nodes, min_width, max_width, avg_width,
    completeness, density, critical_nodes, asl, wpl, diameter, total_volume, avg_volume_per_node, price_range,
    time_range,
};

PyObject* read_property(const PriceTree& t, Prop which)
{
    const auto& s = t.stats();
    // n serves only avg_volume_per_node.
    const auto n = static_cast<double>(s.total_nodes);
    auto i = [](int64_t v) { return PyLong_FromLongLong(v); };
    auto f = [](double v) { return PyFloat_FromDouble(v); };
    // ratio gives 0.0 when the divisor is below 1: in a one-node tree internal_nodes is 0, so
    // leaf_internal_ratio reads 0.0 rather than dividing by zero.
    auto r = [](int64_t a, int64_t b) { return PriceTree::ratio(static_cast<double>(a), static_cast<double>(b)); };
    switch (which) {
    case Prop::min_depth: return i(s.min_depth);
    case Prop::max_depth: return i(s.max_depth);
    case Prop::avg_depth: return f(r(s.depth_sum, s.total_nodes));
    case Prop::total_nodes: return i(s.total_nodes);
    case Prop::leaf_nodes: return i(s.leaf_nodes);
    case Prop::internal_nodes: return i(s.internal_nodes);
    case Prop::leaf_internal_ratio: return f(r(s.leaf_nodes, s.internal_nodes));
    case Prop::degree_one_nodes: return i(s.degree_one_nodes);
    case Prop::degree_two_nodes: return i(s.degree_two_nodes);
    case Prop::degree_ratio: return f(r(s.degree_one_nodes, s.degree_two_nodes));
    case Prop::avg_balance_factor: return f(r(s.balance_factor_sum, s.total_nodes));
    case Prop::max_balance_factor: return i(s.max_balance_factor);
    // From here, values that are not in TreeStats are computed by the tree on every read.
    case Prop::skewness: return f(t.calculate_skewness());
    case Prop::avg_path_length: return f(r(s.path_length_sum, s.total_nodes));
    case Prop::max_path_length: return i(s.max_path_length);
    case Prop::avg_subtree_nodes: return f(r(s.subtree_nodes_sum, s.total_nodes));
    case Prop::max_subtree_nodes: return i(s.max_subtree_nodes);
    // Each of the three width properties runs calculate_width_stats on its own.
    case Prop::min_width: return i(t.calculate_width_stats().min_width);
    case Prop::max_width: return i(t.calculate_width_stats().max_width);
    case Prop::avg_width: return f(t.calculate_width_stats().avg_width);
    case Prop::completeness: return f(t.completeness());
    case Prop::density: return f(t.density());
    case Prop::critical_nodes: return i(t.calculate_critical_nodes());
    case Prop::asl: return f(t.calculate_asl());
    case Prop::wpl: return f(t.calculate_wpl());
    case Prop::diameter: return i(t.calculate_diameter());
    case Prop::total_volume: return f(s.total_volume);
    case Prop::avg_volume_per_node: return f(PriceTree::ratio(s.total_volume, n));
    // Before any build, the TreeStats defaults give (max double, -max double) here and (max int64,
    // min int64) for time_range.
    case Prop::price_range: return Py_BuildValue("(dd)", s.min_price, s.max_price);
    case Prop::time_range:
        return Py_BuildValue("(LL)", static_cast<long long>(s.earliest_time), static_cast<long long>(s.latest_time));
    }
    // Reached only when the closure holds a value outside the enum.
    PyErr_SetString(PyExc_SystemError, "unknown PriceTree property");
    return nullptr;
}

PyObject* get_property(PyObject* self, void* closure)
{
    try {
        // The closure carries the Prop as a pointer-sized integer, stored there by QV_TREE_PROP.
        return read_property(tree_of(self), static_cast<Prop>(reinterpret_cast<intptr_t>(closure)));
    } catch (const std::bad_alloc&) {
        // Allocation failures become MemoryError; other C++ exceptions go to py::set_fault, so
        // none leaves the getter.
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        py::set_fault(e.what());
        return nullptr;
    }
}

// Stringizing NAME makes the attribute name equal to the enum member, and the null setter makes
// every property read-only.
#define QV_TREE_PROP(NAME) \
    {#NAME, get_property, nullptr, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(Prop::NAME))}

// Must list the same names as Prop, and ends with the null sentinel CPython requires.
PyGetSetDef getset[] = {
    QV_TREE_PROP(min_depth), QV_TREE_PROP(max_depth), QV_TREE_PROP(avg_depth), QV_TREE_PROP(total_nodes),
    QV_TREE_PROP(leaf_nodes), QV_TREE_PROP(internal_nodes), QV_TREE_PROP(leaf_internal_ratio),
    QV_TREE_PROP(degree_one_nodes), QV_TREE_PROP(degree_two_nodes), QV_TREE_PROP(degree_ratio),
    QV_TREE_PROP(avg_balance_factor), QV_TREE_PROP(max_balance_factor), QV_TREE_PROP(skewness),
    QV_TREE_PROP(avg_path_length), QV_TREE_PROP(max_path_length), QV_TREE_PROP(avg_subtree_nodes),
    QV_TREE_PROP(max_subtree_nodes), QV_TREE_PROP(min_width), QV_TREE_PROP(max_width), QV_TREE_PROP(avg_width),
    QV_TREE_PROP(completeness), QV_TREE_PROP(density), QV_TREE_PROP(critical_nodes), QV_TREE_PROP(asl),
    QV_TREE_PROP(wpl), QV_TREE_PROP(diameter), QV_TREE_PROP(total_volume), QV_TREE_PROP(avg_volume_per_node),
    QV_TREE_PROP(price_range), QV_TREE_PROP(time_range),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QV_TREE_PROP

// Each method's docstring is its bare signature with "$self", so inspect.signature reads it as a method.
PyMethodDef with_doc(const py::FunctionSpec& spec, const char* doc)
{
    // Copies the spec's definition and replaces only the docstring.
    PyMethodDef def = py::method_def(spec);
    def.ml_doc = doc;
    return def;
}

// The table ends with the null sentinel entry.
PyMethodDef methods[] = {
    with_doc(qv_spec_price_tree_build, "build_tree($self, times, prices, volumes)\n--\n\n"),
    with_doc(qv_spec_price_tree_structure, "get_tree_structure($self)\n--\n\n"),
    with_doc(qv_spec_price_tree_visualization, "get_visualization_data($self)\n--\n\n"),
    with_doc(qv_spec_price_tree_statistics, "get_tree_statistics($self)\n--\n\n"),
    with_doc(qv_spec_price_tree_all_features, "get_all_features($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// tp_new and tp_dealloc form the pair that owns the C++ tree; without both, instances would either
// hold no tree or leak it.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("价格二叉树: 按成交顺序以价格为键建立的二叉搜索树及其结构统计。\n\n"
                                  "PriceTree() 创建空树, build_tree(times, prices, volumes) 建树。")},
    {Py_tp_new, reinterpret_cast<void*>(tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tree_dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The basic size covers the header plus the tree pointer; the immutable flag stops Python code
// from reassigning attributes on the type.
PyType_Spec spec = {
    "quelvan.PriceTree",
    sizeof(PriceTreeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// Created on first use and kept for the life of the process.
PyTypeObject* price_tree_type()
{
    // If PyType_FromSpec fails it returns null with an error set, `type` stays null, and the next
    // call tries again.
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

// The class is registered under the name PriceTree, with price_tree_type supplying its type
// object.
QV_CLASS(PriceTree, price_tree_type);
