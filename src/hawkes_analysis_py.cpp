/*
 * Python bindings for the two Hawkes fits. Each one reads its arrays, builds Options from nine
 * trailing optional arguments through read_options, calls the fit, passes the Result through
 * py::check and moves the Fit into a dict through to_dict. Both share QV_HAWKES_PARAMS and
 * QV_HAWKES_KEYS, so the argument order in read_options, the macro and the docstrings must stay in
 * step.
 */
#include <array>
#include <string>

#include "binding/binding.hpp"
#include "hawkes_analysis.hpp"

namespace py = qv::py;
namespace hk = qv::hawkes;

namespace {

// A tuple (or tuple subclass) of exactly three numbers, or None.
std::optional<std::array<double, 3>> read_triple(py::Args& args, size_t i) {
    // An absent argument yields no guess, so the fit chooses its own start.
    if (!args.has(i)) return std::nullopt;
    PyObject* o = args.obj(i);
    return args.with_prefix(i, [&] {
        // PyTuple_Check also admits tuple subclasses; a list or other sequence is a TypeError.
        if (!PyTuple_Check(o)) {
            PyErr_Format(PyExc_TypeError, "expected a tuple of three numbers, got %.200s", Py_TYPE(o)->tp_name);
            py::throw_error_set();
        }
        // The GET_SIZE and GET_ITEM macros skip type checks and are used only after the check
        // above has passed.
        const Py_ssize_t len = PyTuple_GET_SIZE(o);
        if (len != 3)
            py::raise_value_error("expected tuple of length 3, but got tuple of length " + std::to_string(len));
        std::array<double, 3> g{};
        // Each item goes through the double converter in the order mu, alpha, beta; a non-numeric
        // item fails there.
        for (Py_ssize_t k = 0; k < 3; ++k) g[static_cast<size_t>(k)] = py::Converter<double>::convert(PyTuple_GET_ITEM(o, k));
        return g;
    });
}

// Positions first through first + 8 follow QV_HAWKES_PARAMS; the fallback values repeat the
// Options and ClusterParams defaults and must change with them.
hk::Options read_options(py::Args& args, size_t first) {
    hk::Options o;
    o.initial_guess = read_triple(args, first);
    o.max_iterations = args.get_or<uint64_t>(first + 1, 1000);
    o.tolerance = args.get_or<double>(first + 2, 1e-6);
    o.cluster.merge_threshold = args.get_or<double>(first + 3, 0.8);
    o.cluster.max_parent_search_window = args.get_or<uint64_t>(first + 4, 200);
    o.cluster.parent_time_threshold_factor = args.get_or<double>(first + 5, 10.0);
    o.cluster.merge_search_window = args.get_or<uint64_t>(first + 6, 500);
    o.cluster.merge_time_threshold_factor = args.get_or<double>(first + 7, 20.0);
    o.cluster.relax_factor_multiplier = args.get_or<double>(first + 8, 3.0);
    return o;
}

// Consumes the Fit: its vectors are moved into arrays, so a caller that still needs another field
// takes it out first, as hawkes_event_indicators does.
py::Dict to_dict(hk::Fit&& f) {
    py::Dict d;
    // exogenous_intensity repeats mu; together with the array keys this gives the 18 keys that the
    // hawkes_event_indicators docstring counts.
    d.set("mu", f.th.mu)
        .set("alpha", f.th.alpha)
        .set("beta", f.th.beta)
        .set("branching_ratio", f.branching_ratio)
        .set("mean_intensity", f.mean_intensity)
        .set("exogenous_intensity", f.th.mu)
        .set("endogenous_intensity", f.endogenous_intensity)
        .set("expected_cluster_size", f.expected_cluster_size)
        .set("half_life", f.half_life)
        .set("mean_parent_child_interval", f.mean_parent_child_interval)
        .set("log_likelihood", f.log_likelihood)
        .set("event_intensities", py::array(std::move(f.intensities)))
        .set("root_probabilities", py::array(std::move(f.clusters.root_probabilities)))
        .set("expected_children", py::array(std::move(f.clusters.expected_children)))
        .set("cluster_assignments", py::array(std::move(f.clusters.assignments)))
        .set("cluster_sizes", py::array(std::move(f.clusters.sizes)))
        .set("cluster_durations", py::array(std::move(f.clusters.durations)))
        .set("cluster_volumes", py::array(std::move(f.clusters.volumes)));
    return d;
}

}  // namespace

// initial_guess is marked with py::opt and the others with py::dflt; the count and order here are
// what read_options indexes.
#define QV_HAWKES_PARAMS                                                                                    \
    py::opt("initial_guess"), py::dflt("max_iterations"), py::dflt("tolerance"),                            \
        py::dflt("cluster_merge_threshold"), py::dflt("max_parent_search_window"),                          \
        py::dflt("parent_time_threshold_factor"), py::dflt("merge_search_window"),                          \
        py::dflt("merge_time_threshold_factor"), py::dflt("relax_factor_multiplier")

#define QV_HAWKES_KEYS                                                                                      \
    "返回字典:\n"                                                                                           \
    "  mu, alpha, beta: 拟合参数;\n"                                                                        \
    "  branching_ratio: 分支比 b = alpha/beta (每个事件平均直接触发的子事件数);\n"                          \
    "  mean_intensity: 平均强度 mu/(1-c), c = min(max(b,0),0.95);\n"                                       \
    "  exogenous_intensity: 外生强度 mu; endogenous_intensity: 内生强度 mean_intensity - mu;\n"            \
    "  expected_cluster_size: 期望簇大小 1/(1-c);\n"                                                        \
    "  half_life: 核函数半衰期 ln2/beta (秒); mean_parent_child_interval: 平均父子间隔 1/beta (秒);\n"      \
    "  log_likelihood: 拟合参数的对数似然;\n"                                                               \
    "  event_intensities: 每个事件发生后(含自身跳跃)的强度 λ_i;\n"                                          \
    "  root_probabilities: 根事件(外生)概率 mu/λ_i;\n"                                                      \
    "  expected_children: 期望子事件数 Σ_j alpha·exp(-beta(t_j-t_i))/λ_j;\n"                                 \
    "  cluster_assignments: 每个事件的簇编号; cluster_sizes / cluster_durations / cluster_volumes: "        \
    "每个簇的事件数、持续时间(末事件时间-首事件时间)与成交量之和。\n"                                        \
    "所有逐事件数组均按时间升序排列。"

// The arrays are positions 0 and 1, and the options start at position 2.
QV_FUNCTION(fit_hawkes_process,
            "拟合单变量指数核 Hawkes 自激点过程。\n\n"
            "强度 λ(t) = mu + Σ_{t_j<=t} φ(t - t_j), 核函数 φ(u) = alpha·exp(-beta·u): mu 为基准(外生)强度, "
            "alpha 为每个事件带来的强度跳跃, beta 为衰减速率。参数用带截断的 EM 式不动点迭代估计。\n\n"
            "event_times: 事件时间(秒, float64, 任意顺序, 不得含 NaN); event_volumes: 每个事件的成交量 "
            "(仅用于簇成交量); initial_guess: (mu, alpha, beta) 初值元组, None 时由中位事件间隔推出; "
            "max_iterations, tolerance: 迭代上限与停止容差; cluster_merge_threshold, "
            "max_parent_search_window, parent_time_threshold_factor, merge_search_window, "
            "merge_time_threshold_factor, relax_factor_multiplier: 簇重建参数。\n\n" QV_HAWKES_KEYS,
            "event_times", "event_volumes", QV_HAWKES_PARAMS)
{
    auto times = args.array<double>(0, 1);
    auto volumes = args.array<double>(1, 1);
    const auto opt = read_options(args, 2);
    // Length, count and NaN checks happen inside the fit and come back in the Result.
    auto fit = py::check(hk::fit_hawkes_process(times.view1(), volumes.view1(), opt));
    return to_dict(std::move(fit)).obj();
}

QV_FUNCTION(hawkes_event_indicators,
            "在 fit_hawkes_process 基础上加入需要价格数据的逐事件指标, 用于研究每个事件对价格的影响。\n\n"
            "三个数组长度不同时取最短者; initial_guess 为 None 时从 (0.5, 0.2, 1.0) 开始估计。"
            "在 fit_hawkes_process 的 18 个键之外另有:\n"
            "  cluster_price_changes: 每个事件所在簇的价格变化(簇内最后时间的价格 - 最早时间的价格);\n"
            "  time_intervals: 与上一事件的时间间隔 (首个为 0)。\n\n" QV_HAWKES_KEYS,
            "event_times", "event_volumes", "event_prices", QV_HAWKES_PARAMS)
{
    auto times = args.array<double>(0, 1);
    auto volumes = args.array<double>(1, 1);
    auto prices = args.array<double>(2, 1);
    // Options start at position 3, after the third array.
    const auto opt = read_options(args, 3);
    auto fit = py::check(hk::hawkes_event_indicators(times.view1(), volumes.view1(), prices.view1(), opt));
    // The two price-based vectors are taken out before to_dict consumes the Fit, then added as
    // extra keys.
    auto changes = std::move(fit.cluster_price_changes);
    auto gaps = std::move(fit.time_intervals);
    auto d = to_dict(std::move(fit));
    d.set("cluster_price_changes", py::array(std::move(changes))).set("time_intervals", py::array(std::move(gaps)));
    return std::move(d).obj();
}
