// Python functions of the ALA features: the 46 column arrays, then the options, all plain defaults.
#include <string>

#include "allo_microstructure.hpp"
#include "allo_microstructure_v2.hpp"
#include "allo_microstructure_v3.hpp"
#include "binding/binding.hpp"

namespace py = qv::py;
namespace am = qv::allo_microstructure;

namespace {

// Read-only views of the 46 columns, taken in parameter order and held for the call.
struct Columns {
    // These arrays own the column data, and the views in cols point into them. times holds the
    // trade times at index 0 and the snapshot times at index 1.
    std::vector<py::Array<int64_t>> times;
    std::vector<py::Array<double>> floats;
    std::vector<py::Array<int32_t>> flags;
    am::AlaColumns cols;
};

// Positions 0 to 5 are trade time, price, volume, turnover, flag and snapshot time. Positions 6 to
// 45 are the forty book columns, ten levels each, in the order bid prices, bid volumes, ask
// prices, ask volumes.
Columns read_columns(py::Args& args) {
    Columns c;
    c.times.reserve(2);
    c.floats.reserve(43);
    c.times.push_back(args.array<int64_t>(0, 1));
    for (size_t i = 1; i <= 3; ++i) c.floats.push_back(args.array<double>(i, 1));
    c.flags.push_back(args.array<int32_t>(4, 1));
    c.times.push_back(args.array<int64_t>(5, 1));
    // From floats[3] on, float index = argument position − 3, so level l of bid prices is floats[3
    // + l]. For example, ask_vol1 at position 36 lands in floats[33].
    for (size_t i = 6; i < 46; ++i) c.floats.push_back(args.array<double>(i, 1));
    auto& a = c.cols;
    a.trade_time = c.times[0].view1();
    a.trade_price = c.floats[0].view1();
    a.trade_volume = c.floats[1].view1();
    a.trade_turnover = c.floats[2].view1();
    a.trade_flag = c.flags[0].view1();
    a.snap_time = c.times[1].view1();
    for (size_t l = 0; l < 10; ++l) {
        a.bid_prc[l] = c.floats[3 + l].view1();
        a.bid_vol[l] = c.floats[13 + l].view1();
        a.ask_prc[l] = c.floats[23 + l].view1();
        a.ask_vol[l] = c.floats[33 + l].view1();
    }
    return c;
}

// The four tuning options shared by every entry.
struct Numbers {
    double k1, k2;
    uint64_t window;
    double decay;
};

// first is the argument position of k1_horizontal. The tris entries pass 46, and the plain entry
// passes 48 because its two text options come first. Any option left out takes 2.0, 5.0, 100 or
// 0.5.
Numbers read_numbers(py::Args& args, size_t first) {
    Numbers n;
    n.k1 = args.given(first) ? args.get<double>(first) : 2.0;
    n.k2 = args.given(first + 1) ? args.get<double>(first + 1) : 5.0;
    n.window = args.given(first + 2) ? args.get<uint64_t>(first + 2) : 100;
    n.decay = args.given(first + 3) ? args.get<double>(first + 3) : 0.5;
    return n;
}

// The width comes from names rather than from values, so a day with no events still yields a 0 ×
// 21 array.
py::Object matrix(am::FeatureMatrix&& m) {
    const auto width = static_cast<std::ptrdiff_t>(m.names.size());
    return py::array(std::move(m.values), {static_cast<std::ptrdiff_t>(m.rows), width});
}

// Returns (list of matrices, list of name lists), aligned by position, so entry j of each belongs
// to the same (mode, side) combination.
py::Object tris_pair(std::vector<am::FeatureMatrix>&& ms) {
    std::vector<py::Object> mats, names;
    for (auto& m : ms) {
        names.push_back(py::from(m.names));
        mats.push_back(matrix(std::move(m)));
    }
    return py::tuple(py::list_of(std::move(mats)), py::list_of(std::move(names)));
}

// The tris_expanded functions of the three generations differ only in the body they call.
using TrisBody = qv::Result<std::vector<am::FeatureMatrix>> (*)(const am::AlaColumns&, double, double, uint64_t,
                                                                double);
// The numeric options start right after the 46 columns. The body's Result goes through py::check
// before the matrices are split into the two lists.
py::Object tris_call(py::Args& args, TrisBody body) {
    auto c = read_columns(args);
    const auto n = read_numbers(args, 46);
    return tris_pair(py::check(body(c.cols, n.k1, n.k2, n.window, n.decay)));
}

}  // namespace

// The 46 parameter names, in exactly the order read_columns reads positions 0 to 45.
#define QV_ALA_COLUMNS                                                                                           \
    "trade_exchtime", "trade_price", "trade_volume", "trade_turnover", "trade_flag", "snap_exchtime", "bid_prc1", \
        "bid_prc2", "bid_prc3", "bid_prc4", "bid_prc5", "bid_prc6", "bid_prc7", "bid_prc8", "bid_prc9",          \
        "bid_prc10", "bid_vol1", "bid_vol2", "bid_vol3", "bid_vol4", "bid_vol5", "bid_vol6", "bid_vol7",         \
        "bid_vol8", "bid_vol9", "bid_vol10", "ask_prc1", "ask_prc2", "ask_prc3", "ask_prc4", "ask_prc5",         \
        "ask_prc6", "ask_prc7", "ask_prc8", "ask_prc9", "ask_prc10", "ask_vol1", "ask_vol2", "ask_vol3",         \
        "ask_vol4", "ask_vol5", "ask_vol6", "ask_vol7", "ask_vol8", "ask_vol9", "ask_vol10"
// The four optional numeric parameters, which always follow the columns and any text options;
// read_numbers supplies their defaults.
#define QV_ALA_NUMBERS py::dflt("k1_horizontal"), py::dflt("k2_vertical"), py::dflt("window_size"), \
                       py::dflt("decay_threshold")

QV_FUNCTION(compute_allo_microstructure_features,
            "计算非对称大挂单微观结构特征\n\n"
            "参数:\n"
            "  trade_exchtime, snap_exchtime: 纳秒时间戳 (int64)\n"
            "  trade_price, trade_volume, trade_turnover: 逐笔成交 (float64)\n"
            "  trade_flag: 成交标志 (int32), 66=主动买, 83=主动卖\n"
            "  bid_prc1..10, bid_vol1..10, ask_prc1..10, ask_vol1..10: 十档盘口 (float64)\n"
            "  detection_mode: \"horizontal\"、\"vertical\" 或 \"both\" (默认 \"both\"), \"tris\" 为三种模式各算均值\n"
            "  side_filter: \"bid\"、\"ask\" 或 \"both\" (默认 \"both\"), \"tris\" 为三种方向各算均值;\n"
            "    其他文本为 ValueError\n"
            "  k1_horizontal=2.0, k2_vertical=5.0, window_size=100, decay_threshold=0.5\n\n"
            "返回: (特征矩阵, 特征名列表); 每个 ALA 事件一行, 共 21 列",
            QV_ALA_COLUMNS, py::dflt("detection_mode"), py::dflt("side_filter"), QV_ALA_NUMBERS)
{
    auto c = read_columns(args);
    // Positions 46 and 47 fall back to "both". The entry body validates the text and turns
    // anything other than the four accepted words into a ValueError.
    const std::string mode = args.given(46) ? args.get<std::string>(46) : "both";
    const std::string side = args.given(47) ? args.get<std::string>(47) : "both";
    const auto n = read_numbers(args, 48);
    auto m = py::check(am::compute_allo_microstructure_features(c.cols, mode, side, n.k1, n.k2, n.window, n.decay));
    // The names are converted before m is moved into matrix, which consumes the rows.
    auto names = py::from(m.names);
    return py::tuple(matrix(std::move(m)), std::move(names));
}

QV_FUNCTION(compute_allo_microstructure_features_tris_expanded,
            "计算非对称大挂单微观结构特征 - tris扩展版本\n\n"
            "用于 detection_mode 与 side_filter 都为 \"tris\" 的情形: 不取均值, 返回九种 (detection_mode, side_filter)\n"
            "组合的原始事件特征, 即九个二维数组的列表与九个特征名列表的列表。组合编号:\n"
            "  0 (horizontal, bid), 1 (horizontal, ask), 2 (horizontal, both),\n"
            "  3 (vertical, bid), 4 (vertical, ask), 5 (vertical, both),\n"
            "  6 (both, bid), 7 (both, ask), 8 (both, both)",
            QV_ALA_COLUMNS, QV_ALA_NUMBERS)
{
    // The first generation: detection by list positions over the full mode and side lists, giving
    // nine matrices in the combination order listed in the docstring.
    return tris_call(args, am::compute_allo_microstructure_features_tris_expanded);
}

QV_FUNCTION(compute_allo_microstructure_features_tris_expanded_v2, "计算非对称大挂单微观结构特征 v2 - 价格锚定版本",
            QV_ALA_COLUMNS, QV_ALA_NUMBERS)
{
    // Same argument handling; the body uses price-keyed detection and the second generation's
    // feature rules.
    return tris_call(args, qv::allo_microstructure_v2::compute_allo_microstructure_features_tris_expanded_v2);
}

QV_FUNCTION(compute_allo_microstructure_features_tris_expanded_v3, "计算非对称大挂单微观结构特征 v3 - 性能优化版本",
            QV_ALA_COLUMNS, QV_ALA_NUMBERS)
{
    // Same argument handling; the body runs the third generation's detection and feature rules.
    return tris_call(args, qv::allo_microstructure_v3::compute_allo_microstructure_features_tris_expanded_v3);
}
