#include "tree/price_tree.hpp"

#include "common/alloc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>

namespace qv::tree {

namespace {

constexpr double kMergeEpsilon = 2.220446049250313e-16;

// Finds where each new price lands without walking a root-to-leaf path, so a monotonic day (a chain as deep as
// the number of ticks) builds in n log n.
//
// Within a run of ordered prices the tree is a binary search tree on (price, creation order): equal prices go
// right, i.e. a later node counts as larger. In such a tree a new key becomes the right child of its in-order
// predecessor when that slot is free, else the left child of its successor. The predecessor is the newest node
// of the largest price not above the new one, the successor the oldest node of the smallest price above it, so
// each segment keeps only its distinct prices with their oldest and newest node.
//
// A NaN price is compared with nothing (it always goes right, and everything goes right at a NaN node), so it
// lands at the end of the right spine and opens a new segment: the keys that from then on reach it (those not
// below the spine's largest price) form a tree of their own under its right child. Thresholds never decrease.
class Inserter {
public:
    explicit Inserter(std::vector<TreeNode>& nodes) : nodes_(nodes) {}

    void start(int64_t root) {
        segments_.push_back({kNoChild, -kInf, {}});
        if (std::isnan(nodes_[root].price))
            open_segment(root, -kInf);
        else
            segments_[0].prices.emplace(nodes_[root].price, std::make_pair(root, root));
    }

    void insert(int64_t id) {
        const double p = nodes_[id].price;
        if (std::isnan(p)) {
            Segment& last = segments_.back();
            double threshold = last.threshold;
            int64_t parent = last.entry;
            if (!last.prices.empty()) {
                const auto& top = *std::prev(last.prices.end());
                parent = top.second.second;
                threshold = top.first;
            }
            attach_right(parent, id);
            open_segment(id, threshold);
            return;
        }
        // The deepest segment whose threshold p reaches (threshold[0] is -inf).
        auto at = std::upper_bound(thresholds_.begin(), thresholds_.end(), p);
        Segment& seg = segments_[static_cast<size_t>(std::distance(thresholds_.begin(), at)) - 1];
        auto found = seg.prices.lower_bound(p);
        const bool known = found != seg.prices.end() && !(p < found->first);
        if (seg.prices.empty()) {
            attach_right(seg.entry, id);
        } else {
            auto succ = known ? std::next(found) : found;
            const bool has_pred = succ != seg.prices.begin();
            const int64_t pred = has_pred ? std::prev(succ)->second.second : kNoChild;
            if (has_pred && nodes_[pred].right == kNoChild) {
                nodes_[pred].right = id;
            } else {
                if (succ == seg.prices.end() || nodes_[succ->second.first].left != kNoChild)
                    throw std::logic_error("price tree: no free slot for a new node");
                nodes_[succ->second.first].left = id;
            }
        }
        if (known)
            found->second.second = id;  // the newest node of that price
        else
            seg.prices.emplace_hint(found, p, std::make_pair(id, id));
    }

private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Segment {
        int64_t entry;  // the NaN node whose right subtree this segment is (none for the first)
        double threshold;
        std::map<double, std::pair<int64_t, int64_t>> prices;  // price -> (oldest, newest) node
    };

    void open_segment(int64_t entry, double threshold) {
        segments_.push_back({entry, threshold, {}});
        thresholds_.push_back(threshold);
    }
    void attach_right(int64_t parent, int64_t id) {
        if (parent == kNoChild || nodes_[parent].right != kNoChild)
            throw std::logic_error("price tree: right spine end is occupied");
        nodes_[parent].right = id;
    }

    std::vector<TreeNode>& nodes_;
    std::vector<Segment> segments_;
    std::vector<double> thresholds_{-kInf};
};

}  // namespace

Status PriceTree::build_tree(View1<int64_t> times, View1<double> prices, View1<double> volumes)
{
    const size_t n = times.size;
    if (n == 0) return ok();
    if (prices.size < n || volumes.size < n) return value_error(kShortInputMessage);

    double total = 0.0;
    for (size_t i = 0; i < volumes.size; ++i) total += volumes[i];

    std::vector<TreeNode> nodes;
    nodes.reserve(n);
    nodes.push_back({prices[0], volumes[0], volumes[0] / total, times[0], kNoChild, kNoChild});
    Inserter inserter(nodes);
    inserter.start(0);
    double last_price = prices[0];
    std::optional<int64_t> last_node;  // the root is never a merge target
    for (size_t i = 1; i < n; ++i) {
        const double p = prices[i], v = volumes[i];
        const int64_t t = times[i];
        if (std::fabs(last_price - p) < kMergeEpsilon && last_node) {
            TreeNode& node = nodes[static_cast<size_t>(*last_node)];
            node.volume += v;
            node.time = std::min(node.time, t);
            node.probability = node.volume / total;
        } else {
            const auto id = static_cast<int64_t>(nodes.size());
            nodes.push_back({p, v, v / total, t, kNoChild, kNoChild});
            inserter.insert(id);
            last_node = id;
        }
        last_price = p;
    }
    nodes_ = std::move(nodes);
    calculate_features();
    return ok();
}

void PriceTree::heights_and_sizes(std::vector<int64_t>& height, std::vector<int64_t>& size) const
{
    // A child is always created after its parent, so descending index order visits children first.
    const size_t n = nodes_.size();
    height.assign(n, 0);
    size.assign(n, 0);
    for (size_t k = n; k-- > 0;) {
        const TreeNode& node = nodes_[k];
        int64_t h = 0, s = 1;
        if (node.left != kNoChild) {
            h = height[static_cast<size_t>(node.left)];
            s += size[static_cast<size_t>(node.left)];
        }
        if (node.right != kNoChild) {
            h = std::max(h, height[static_cast<size_t>(node.right)]);
            s += size[static_cast<size_t>(node.right)];
        }
        height[k] = h + 1;
        size[k] = s;
    }
}

void PriceTree::depths_positions(const std::vector<int64_t>& size, std::vector<int64_t>& depth,
                                 std::vector<int64_t>& pos) const
{
    // Parents come before their children in index order: a left child follows its parent in pre-order, a right
    // child follows the parent's whole left subtree.
    depth.assign(nodes_.size(), 0);
    pos.assign(nodes_.size(), 0);
    for (size_t k = 0; k < nodes_.size(); ++k) {
        const TreeNode& node = nodes_[k];
        int64_t next = pos[k] + 1;
        if (node.left != kNoChild) {
            depth[static_cast<size_t>(node.left)] = depth[k] + 1;
            pos[static_cast<size_t>(node.left)] = next;
            next += size[static_cast<size_t>(node.left)];
        }
        if (node.right != kNoChild) {
            depth[static_cast<size_t>(node.right)] = depth[k] + 1;
            pos[static_cast<size_t>(node.right)] = next;
        }
    }
}

template <class F>
double PriceTree::preorder_sum(const std::vector<int64_t>& pos, F value) const
{
    std::vector<double> in_order(nodes_.size());
    for (size_t k = 0; k < nodes_.size(); ++k) in_order[static_cast<size_t>(pos[k])] = value(k);
    double sum = 0.0;
    for (double x : in_order) sum += x;
    return sum;
}

void PriceTree::calculate_features()
{
    stats_ = TreeStats{};
    const Shape sh = shape();
    TreeStats& s = stats_;
    auto h = [&](int64_t k) { return k == kNoChild ? int64_t{0} : sh.height[static_cast<size_t>(k)]; };
    // Integer counts and extremes do not depend on the visiting order.
    for (size_t k = 0; k < nodes_.size(); ++k) {
        const TreeNode& node = nodes_[k];
        const int64_t d = sh.depth[k];
        s.depth_sum += d;
        s.min_depth = std::min(s.min_depth, d);
        s.max_depth = std::max(s.max_depth, d);
        s.total_nodes += 1;
        const int children = (node.left != kNoChild) + (node.right != kNoChild);
        if (children == 1) s.degree_one_nodes += 1;
        if (children == 2) s.degree_two_nodes += 1;
        const int64_t b = std::abs(h(node.left) - h(node.right));
        s.max_balance_factor = std::max(s.max_balance_factor, b);
        s.balance_factor_sum += b;
        s.path_length_sum += d;
        s.max_path_length = std::max(s.max_path_length, d);
        s.max_subtree_nodes = std::max(s.max_subtree_nodes, sh.size[k]);
        s.subtree_nodes_sum += sh.size[k];
        s.earliest_time = std::min(s.earliest_time, node.time);
        s.latest_time = std::max(s.latest_time, node.time);
        if (children > 0)
            s.internal_nodes += 1;
        else
            s.leaf_nodes += 1;
    }
    // Prices fold and volumes add in pre-order (fmin/fmax ignore a NaN operand).
    std::vector<int64_t> order(nodes_.size());
    for (size_t k = 0; k < nodes_.size(); ++k) order[static_cast<size_t>(sh.pos[k])] = static_cast<int64_t>(k);
    for (int64_t k : order) {
        const TreeNode& node = nodes_[static_cast<size_t>(k)];
        s.min_price = std::fmin(s.min_price, node.price);
        s.max_price = std::fmax(s.max_price, node.price);
    }
    s.total_volume = preorder_sum(sh.pos, [&](size_t k) { return nodes_[k].volume; });
}

PriceTree::Shape PriceTree::shape() const
{
    Shape s;
    heights_and_sizes(s.height, s.size);
    depths_positions(s.size, s.depth, s.pos);
    return s;
}

double PriceTree::asl_of(const Shape& s) const
{
    if (nodes_.empty()) return 0.0;
    int64_t sum = 0;
    for (int64_t d : s.depth) sum += d + 1;
    return static_cast<double>(sum) / static_cast<double>(nodes_.size());
}

double PriceTree::wpl_of(const Shape& s) const
{
    // Leaves in pre-order, lowest price first; other nodes add +0.0, which leaves the sum unchanged.
    return preorder_sum(s.pos, [&](size_t k) {
        const TreeNode& node = nodes_[k];
        const bool leaf = node.left == kNoChild && node.right == kNoChild;
        return leaf ? node.probability * static_cast<double>(s.depth[k]) : 0.0;
    });
}

double PriceTree::skewness_of(const Shape& s) const
{
    if (nodes_.empty()) return 0.0;
    const TreeNode& root = nodes_[0];
    const int64_t hl = root.left == kNoChild ? 0 : s.height[static_cast<size_t>(root.left)];
    const int64_t hr = root.right == kNoChild ? 0 : s.height[static_cast<size_t>(root.right)];
    if (hl + hr == 0) return 0.0;
    return static_cast<double>(hl - hr) / static_cast<double>(hl + hr);
}

WidthStats PriceTree::widths_of(const Shape& s) const
{
    if (nodes_.empty()) return {};
    std::vector<int64_t> width;
    for (int64_t d : s.depth) {
        if (static_cast<size_t>(d) >= width.size()) width.resize(static_cast<size_t>(d) + 1, 0);
        width[static_cast<size_t>(d)] += 1;
    }
    WidthStats w;
    w.min_width = *std::min_element(width.begin(), width.end());
    w.max_width = *std::max_element(width.begin(), width.end());
    w.avg_width = static_cast<double>(nodes_.size()) / static_cast<double>(width.size());
    return w;
}

int64_t PriceTree::critical_nodes_of(const Shape& s) const
{
    const double mean = ratio(static_cast<double>(stats_.subtree_nodes_sum), static_cast<double>(stats_.total_nodes));
    int64_t count = 0;
    for (size_t k = 0; k < nodes_.size(); ++k) {
        const int children = (nodes_[k].left != kNoChild) + (nodes_[k].right != kNoChild);
        if (children == 1 && static_cast<double>(s.size[k]) > mean) ++count;
    }
    return count;
}

int64_t PriceTree::diameter_of(const Shape& s) const
{
    // The longest path through a node joins the deepest leaves of its two subtrees.
    int64_t best = 0;
    for (const TreeNode& node : nodes_) {
        const int64_t hl = node.left == kNoChild ? 0 : s.height[static_cast<size_t>(node.left)];
        const int64_t hr = node.right == kNoChild ? 0 : s.height[static_cast<size_t>(node.right)];
        best = std::max(best, hl + hr);
    }
    return best;
}

double PriceTree::calculate_asl() const { return asl_of(shape()); }
double PriceTree::calculate_wpl() const { return wpl_of(shape()); }
double PriceTree::calculate_skewness() const { return skewness_of(shape()); }
WidthStats PriceTree::calculate_width_stats() const { return widths_of(shape()); }
int64_t PriceTree::calculate_critical_nodes() const { return critical_nodes_of(shape()); }
int64_t PriceTree::calculate_diameter() const { return diameter_of(shape()); }

double PriceTree::completeness() const
{
    const int64_t d = stats_.max_depth, n = stats_.total_nodes;
    if (d <= 0) return n > 0 ? 1.0 : 0.0;
    if (d <= 62) return static_cast<double>(n) / static_cast<double>((int64_t{1} << d) - 1);
    return static_cast<double>(n) / std::numeric_limits<double>::max();
}

double PriceTree::density() const
{
    const int64_t n = stats_.total_nodes;
    if (n < 2) return 0.0;
    const double m = static_cast<double>(n - 1);
    return m / (m * static_cast<double>(n) * 0.5);
}

Features PriceTree::features() const
{
    const TreeStats& s = stats_;
    const auto n = static_cast<double>(s.total_nodes);
    Features f{};
    f.min_depth = s.min_depth;
    f.max_depth = s.max_depth;
    f.total_nodes = s.total_nodes;
    f.leaf_nodes = s.leaf_nodes;
    f.internal_nodes = s.internal_nodes;
    f.degree_one_nodes = s.degree_one_nodes;
    f.degree_two_nodes = s.degree_two_nodes;
    f.max_balance_factor = s.max_balance_factor;
    f.max_path_length = s.max_path_length;
    f.max_subtree_nodes = s.max_subtree_nodes;
    const Shape sh = shape();
    f.critical_nodes = critical_nodes_of(sh);
    f.diameter = diameter_of(sh);
    f.avg_depth = ratio(static_cast<double>(s.depth_sum), n);
    f.leaf_internal_ratio = ratio(static_cast<double>(s.leaf_nodes), static_cast<double>(s.internal_nodes));
    f.degree_ratio = ratio(static_cast<double>(s.degree_one_nodes), static_cast<double>(s.degree_two_nodes));
    f.avg_balance_factor = ratio(static_cast<double>(s.balance_factor_sum), n);
    f.skewness = skewness_of(sh);
    f.avg_path_length = ratio(static_cast<double>(s.path_length_sum), n);
    f.avg_subtree_nodes = ratio(static_cast<double>(s.subtree_nodes_sum), n);
    f.completeness = completeness();
    f.density = density();
    f.asl = asl_of(sh);
    f.wpl = wpl_of(sh);
    f.total_volume = s.total_volume;
    f.avg_volume_per_node = ratio(s.total_volume, n);
    f.min_price = s.min_price;
    f.max_price = s.max_price;
    f.earliest_time = s.earliest_time;
    f.latest_time = s.latest_time;
    f.widths = widths_of(sh);
    return f;
}

// ---------------------------------------------------------------- text forms

std::string format_shortest(double x)
{
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(e + 1));
    const double mag = std::fabs(x);
    if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exp10);
    }
    std::string out = sign;
    if (exp10 >= 0) {
        const auto int_len = static_cast<size_t>(exp10) + 1;
        if (digits.size() <= int_len)
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        else
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    } else {
        out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    }
    return out;
}

std::string format_fixed(double x, int decimals)
{
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[400];  // the largest double has 309 integer digits
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string PriceTree::format_timestamp(int64_t seconds)
{
    // Days from the civil epoch (proleptic Gregorian), UTC.
    int64_t days = seconds / 86400, sod = seconds % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1 || year > 9999) return "Invalid timestamp";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
    return buf;
}

std::string PriceTree::tree_structure() const
{
    if (nodes_.empty()) return "Empty tree";
    std::string out;
    auto line = [&](size_t indent, const std::string& text) {
        if (!out.empty()) out += '\n';
        out.append(indent, ' ');
        out += text;
    };
    struct Frame {
        int64_t node;
        size_t indent;
        int stage;  // 0: left next, 1: right next, 2: close
    };
    std::vector<Frame> stack;
    auto open = [&](int64_t k, size_t indent, const char* field) {
        const TreeNode& node = nodes_[static_cast<size_t>(k)];
        line(indent, std::string(field) + "TreeNode {");
        line(indent + 4, "price: " + format_shortest(node.price) + ",");
        line(indent + 4, "volume: " + format_shortest(node.volume) + ",");
        line(indent + 4, "probability: " + format_shortest(node.probability) + ",");
        line(indent + 4, "time: " + std::to_string(node.time) + ",");
        stack.push_back({k, indent, 0});
    };
    open(0, 0, "");
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.stage == 2) {
            line(f.indent, stack.size() == 1 ? "}" : "},");
            stack.pop_back();
            continue;
        }
        const TreeNode& node = nodes_[static_cast<size_t>(f.node)];
        const bool left = f.stage == 0;
        const int64_t child = left ? node.left : node.right;
        const char* field = left ? "left: " : "right: ";
        const size_t child_indent = f.indent + 4;
        f.stage += 1;  // f may dangle after the push below
        if (child == kNoChild)
            line(child_indent, std::string(field) + "null,");
        else
            open(child, child_indent, field);
    }
    return out;
}

namespace {

// Bytes of an output of n nodes whose per-node part grows by `per_depth` per level of depth: the native text
// and the Python copy made from it are alive together.
Status check_output_size(const char* what, const TreeStats& s, uint64_t n, uint64_t per_depth, uint64_t per_node)
{
    const uint64_t depth_bytes = saturating_mul(static_cast<uint64_t>(s.depth_sum), per_depth);
    const uint64_t node_bytes = saturating_mul(n, per_node);
    const uint64_t text = depth_bytes > UINT64_MAX - node_bytes ? UINT64_MAX : depth_bytes + node_bytes;
    return check_allocation(what, text, 2);
}

}  // namespace

// Per node: seven lines indented by 4 per level (the node's line, four fields, its two child lines) and about
// 40 characters of field text each.
Status PriceTree::check_structure_size() const
{
    return check_output_size("树结构文本 (get_tree_structure)", stats_, nodes_.size(), 7 * 4, 7 * 48);
}

// Per node: its id (depth + 1 characters) in the node list and as an edge's child, its parent's id (depth
// characters) in that edge, a label of some 60 characters and the Python objects around them.
Status PriceTree::check_visualization_size() const
{
    return check_output_size("绘图数据 (get_visualization_data)", stats_, nodes_.size(), 3, 64 + 2 + 5 * 56);
}

std::pair<std::vector<PriceTree::StrPair>, std::vector<PriceTree::StrPair>>
PriceTree::collect_visualization_data() const
{
    std::vector<StrPair> nodes, edges;
    if (nodes_.empty()) return {nodes, edges};
    nodes.reserve(nodes_.size());
    std::vector<std::pair<int64_t, std::string>> stack{{0, "0"}};
    while (!stack.empty()) {
        auto [k, id] = std::move(stack.back());
        stack.pop_back();
        const TreeNode& node = nodes_[static_cast<size_t>(k)];
        nodes.emplace_back(id, "Price: " + format_fixed(node.price, 2) + "\nVolume: " + format_fixed(node.volume, 2) +
                                   "\nProb: " + format_fixed(node.probability * 100.0, 2) +
                                   "%\nTime: " + std::to_string(node.time));
        if (node.right != kNoChild) stack.emplace_back(node.right, id + "R");
        if (node.left != kNoChild) stack.emplace_back(node.left, id + "L");
    }
    // The walk adds the edge to a child just before visiting it, so edges follow the children's pre-order.
    edges.reserve(nodes.size() - 1);
    for (size_t i = 1; i < nodes.size(); ++i) {
        const std::string& child = nodes[i].first;
        edges.emplace_back(child.substr(0, child.size() - 1), child);
    }
    return {std::move(nodes), std::move(edges)};
}

std::vector<PriceTree::StrPair> PriceTree::tree_statistics() const
{
    const Features f = features();
    auto i = [](int64_t v) { return std::to_string(v); };
    auto d2 = [](double v) { return format_fixed(v, 2); };
    auto d4 = [](double v) { return format_fixed(v, 4); };
    return {
        {"Tree Depth (min/avg/max)", i(f.min_depth) + "/" + d2(f.avg_depth) + "/" + i(f.max_depth)},
        {"Total Nodes", i(f.total_nodes)},
        {"Leaf Nodes", i(f.leaf_nodes)},
        {"Node Distribution (leaf/internal)",
         i(f.leaf_nodes) + "/" + i(f.internal_nodes) + " (ratio: " + d2(f.leaf_internal_ratio) + ")"},
        {"Degree Distribution (1/2)",
         i(f.degree_one_nodes) + "/" + i(f.degree_two_nodes) + " (ratio: " + d2(f.degree_ratio) + ")"},
        {"Balance Factor (avg/max)", d2(f.avg_balance_factor) + "/" + i(f.max_balance_factor)},
        {"Skewness", d4(f.skewness)},
        {"Path Length (avg/max)", d2(f.avg_path_length) + "/" + i(f.max_path_length)},
        {"Subtree Nodes (avg/max)", d2(f.avg_subtree_nodes) + "/" + i(f.max_subtree_nodes)},
        {"Tree Width (min/avg/max)",
         i(f.widths.min_width) + "/" + d2(f.widths.avg_width) + "/" + i(f.widths.max_width)},
        {"Completeness", d4(f.completeness)},
        {"Density", d4(f.density)},
        {"Critical Nodes", i(f.critical_nodes)},
        {"Total Volume", d2(f.total_volume)},
        {"Avg Volume/Node", d2(f.avg_volume_per_node)},
        {"Price Range", "[" + d2(f.min_price) + ", " + d2(f.max_price) + "]"},
        {"Time Range", format_timestamp(f.earliest_time) + " → " + format_timestamp(f.latest_time)},
        {"Average Search Length", d2(f.asl)},
        {"Weighted Path Length", d2(f.wpl)},
        {"Tree Diameter", i(f.diameter)},
    };
}

}  // namespace qv::tree
