// PriceTree: an unbalanced binary search tree keyed on price, built from one stock-day's ticks in tick order,
// and the structural statistics of its shape.
//
// Nodes live in one vector and refer to their children by index, so copying, walking and releasing a tree
// never recurses: a monotonic price series makes a chain as deep as the number of ticks.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::tree {

inline constexpr int64_t kNoChild = -1;

struct TreeNode {
    double price = 0.0;        // price of the tick that created the node
    double volume = 0.0;       // summed volume of the node's ticks
    double probability = 0.0;  // volume / sum of the whole volumes array of the build
    int64_t time = 0;          // earliest time of the node's ticks, epoch seconds
    int64_t left = kNoChild;   // strictly lower prices
    int64_t right = kNoChild;  // equal or higher prices (and NaN)
};

// Cached statistics, computed once per build.
struct TreeStats {
    int64_t max_depth = 0;
    int64_t total_nodes = 0;
    int64_t leaf_nodes = 0;
    double total_volume = 0.0;
    double min_price = std::numeric_limits<double>::max();
    double max_price = -std::numeric_limits<double>::max();
    int64_t earliest_time = std::numeric_limits<int64_t>::max();
    int64_t latest_time = std::numeric_limits<int64_t>::min();
    int64_t degree_one_nodes = 0;
    int64_t degree_two_nodes = 0;
    int64_t depth_sum = 0;
    int64_t min_depth = 0;
    int64_t max_balance_factor = 0;
    int64_t balance_factor_sum = 0;
    int64_t path_length_sum = 0;
    int64_t max_path_length = 0;
    int64_t max_subtree_nodes = 0;
    int64_t subtree_nodes_sum = 0;
    int64_t internal_nodes = 0;
};

struct WidthStats {
    int64_t min_width = 0;
    int64_t max_width = 0;
    double avg_width = 0.0;
};

// Every statistic the reports show, cached and computed, read once.
struct Features {
    int64_t min_depth, max_depth, total_nodes, leaf_nodes, internal_nodes;
    int64_t degree_one_nodes, degree_two_nodes, max_balance_factor, max_path_length, max_subtree_nodes;
    int64_t critical_nodes, diameter;
    double avg_depth, leaf_internal_ratio, degree_ratio, avg_balance_factor, skewness, avg_path_length;
    double avg_subtree_nodes, completeness, density, asl, wpl, total_volume, avg_volume_per_node;
    double min_price, max_price;
    int64_t earliest_time, latest_time;
    WidthStats widths;
};

inline constexpr const char* kShortInputMessage = "prices和volumes的长度不能小于times";

class PriceTree {
public:
    // Replaces the tree and its statistics; no ticks leave everything unchanged. `prices` and `volumes` must
    // hold at least as many elements as `times` (else ValueError, nothing changed).
    Status build_tree(View1<int64_t> times, View1<double> prices, View1<double> volumes);

    bool empty() const { return nodes_.empty(); }
    const std::vector<TreeNode>& nodes() const { return nodes_; }  // nodes_[0] is the root
    const TreeStats& stats() const { return stats_; }

    // Division helper of the averages: 0.0 when the divisor is below 1.
    static double ratio(double a, double b) { return b < 1.0 ? 0.0 : a / b; }

    double calculate_asl() const;
    double calculate_wpl() const;
    double calculate_skewness() const;
    WidthStats calculate_width_stats() const;
    int64_t calculate_critical_nodes() const;
    int64_t calculate_diameter() const;
    double completeness() const;
    double density() const;
    Features features() const;

    // Subtree height (empty 0, leaf 1) and size of every node, by one post-order pass.
    void heights_and_sizes(std::vector<int64_t>& height, std::vector<int64_t>& size) const;

    // Text drawing of the tree ("Empty tree" before the first build).
    std::string tree_structure() const;
    // (nodes (id, label), edges (parent id, child id)) in pre-order.
    using StrPair = std::pair<std::string, std::string>;
    std::pair<std::vector<StrPair>, std::vector<StrPair>> collect_visualization_data() const;
    // Indentation and node ids grow with depth, so a deep tree's text or plotting data takes space quadratic in
    // its size: these refuse, before anything is built, an output larger than the memory still available.
    Status check_structure_size() const;
    Status check_visualization_size() const;
    // The labelled statistics list (20 rows).
    std::vector<StrPair> tree_statistics() const;

    static std::string format_timestamp(int64_t seconds);

private:
    // Per-node height, subtree size, depth and pre-order position: one sequential pass each (children are
    // created after their parents), shared by a report.
    struct Shape {
        std::vector<int64_t> height, size, depth, pos;
    };
    Shape shape() const;
    double asl_of(const Shape& s) const;
    double wpl_of(const Shape& s) const;
    double skewness_of(const Shape& s) const;
    WidthStats widths_of(const Shape& s) const;
    int64_t critical_nodes_of(const Shape& s) const;
    int64_t diameter_of(const Shape& s) const;

    void calculate_features();
    // Depth of every node (root 0) and its position in the pre-order walk (node, left subtree, right subtree).
    void depths_positions(const std::vector<int64_t>& size, std::vector<int64_t>& depth,
                          std::vector<int64_t>& pos) const;
    // Sum of value(k) over the nodes in pre-order, the order the statistics fix for float sums.
    template <class F>
    double preorder_sum(const std::vector<int64_t>& pos, F value) const;

    std::vector<TreeNode> nodes_;
    TreeStats stats_;
};

// Text forms shared by the reports.
std::string format_shortest(double x);        // shortest round-trip form, "10.0", "1e-5", "2.5e16", "NaN", "inf"
std::string format_fixed(double x, int decimals);  // "%.Nf" with the full integer part; "NaN", "inf", "-inf"

}  // namespace qv::tree
