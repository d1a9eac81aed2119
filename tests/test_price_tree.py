"""PriceTree: the tick tree's shape, its cached and computed statistics and its three reports."""
import inspect
import math

import numpy as np
import pytest

import quelvan

DMAX = 1.7976931348623157e308
I64MAX, I64MIN = 9223372036854775807, -9223372036854775808


def build(prices, volumes=None, times=None):
    prices = np.asarray(prices, dtype=np.float64)
    volumes = np.ones(len(prices)) if volumes is None else np.asarray(volumes, dtype=np.float64)
    times = np.arange(len(prices), dtype=np.int64) if times is None else np.asarray(times, dtype=np.int64)
    tree = quelvan.PriceTree()
    tree.build_tree(times, prices, volumes)
    return tree


def reference_tree(times, prices, volumes):
    """The build rule walked node by node: {id: (price, volume, probability, time)}."""
    times, prices, volumes = times.tolist(), prices.tolist(), volumes.tolist()
    total = sum(volumes)
    nodes = {"0": [prices[0], volumes[0], volumes[0] / total, times[0]]}
    children = {}
    last_node, last_price = None, prices[0]
    for p, v, t in zip(prices[1:], volumes[1:], times[1:]):
        if abs(last_price - p) < 2.220446049250313e-16 and last_node is not None:
            node = nodes[last_node]
            node[1] += v
            node[3] = min(node[3], t)
            node[2] = node[1] / total
        else:
            at = "0"
            while True:
                side = "L" if p < nodes[at][0] else "R"
                if at + side not in nodes:
                    break
                at += side
            nodes[at + side] = [p, v, v / total, t]
            last_node = at + side
        last_price = p
    return nodes


HAND_PRICES = [10, 8, 12, 12, 9, 15, 11]
HAND_TIMES = [100, 110, 120, 130, 140, 150, 160]

# 10 -> left 8 (right 9); right 12 (ticks 2 and 3 merged; left 11, right 15). Volumes 1..7, total 28.
HAND_STATS = {
    "min_depth": 0, "max_depth": 2, "avg_depth": 8 / 6, "total_nodes": 6, "leaf_nodes": 3, "internal_nodes": 3,
    "leaf_internal_ratio": 1.0, "degree_one_nodes": 1, "degree_two_nodes": 2, "degree_ratio": 0.5,
    "avg_balance_factor": 1 / 6, "max_balance_factor": 1, "skewness": 0.0, "avg_path_length": 8 / 6,
    "max_path_length": 2, "avg_subtree_nodes": 14 / 6, "max_subtree_nodes": 6, "min_width": 1, "max_width": 3,
    "avg_width": 2.0, "completeness": 2.0, "density": 5 / 15, "critical_nodes": 0, "asl": 14 / 6,
    "wpl": 2 * 18 / 28, "diameter": 4, "total_volume": 28.0, "avg_volume_per_node": 28 / 6,
    "price_range": (8.0, 15.0), "time_range": (100, 160),
}


@pytest.fixture
def hand_tree():
    return build(HAND_PRICES, np.arange(1.0, 8.0), HAND_TIMES)


def test_hand_checked_tree_statistics(hand_tree):
    for name, expected in HAND_STATS.items():
        value = getattr(hand_tree, name)
        assert type(value) is type(expected), name
        assert value == pytest.approx(expected, rel=1e-15), name


def test_hand_checked_statistics_list(hand_tree):
    assert hand_tree.get_tree_statistics() == [
        ("Tree Depth (min/avg/max)", "0/1.33/2"),
        ("Total Nodes", "6"),
        ("Leaf Nodes", "3"),
        ("Node Distribution (leaf/internal)", "3/3 (ratio: 1.00)"),
        ("Degree Distribution (1/2)", "1/2 (ratio: 0.50)"),
        ("Balance Factor (avg/max)", "0.17/1"),
        ("Skewness", "0.0000"),
        ("Path Length (avg/max)", "1.33/2"),
        ("Subtree Nodes (avg/max)", "2.33/6"),
        ("Tree Width (min/avg/max)", "1/2.00/3"),
        ("Completeness", "2.0000"),
        ("Density", "0.3333"),
        ("Critical Nodes", "0"),
        ("Total Volume", "28.00"),
        ("Avg Volume/Node", "4.67"),
        ("Price Range", "[8.00, 15.00]"),
        ("Time Range", "1970-01-01 00:01:40 → 1970-01-01 00:02:40"),
        ("Average Search Length", "2.33"),
        ("Weighted Path Length", "1.29"),
        ("Tree Diameter", "4"),
    ]


def test_all_features_match_the_properties(hand_tree):
    groups = {
        "structure": ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes"],
        "distribution": ["leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio"],
        "balance": ["avg_balance_factor", "max_balance_factor", "skewness"],
        "path_tree": ["avg_path_length", "max_path_length", "avg_subtree_nodes", "max_subtree_nodes"],
        "shape": ["min_width", "max_width", "avg_width", "completeness", "density", "critical_nodes"],
        "efficiency": ["asl", "wpl", "diameter"],
        "data": ["total_volume", "avg_volume_per_node", "min_price", "max_price", "earliest_time", "latest_time"],
    }
    feats = hand_tree.get_all_features()
    assert set(feats) == set(groups)
    for group, keys in groups.items():
        assert set(feats[group]) == set(keys)
        for key in keys:
            value = feats[group][key]
            assert type(value) is float
            if key in ("min_price", "max_price"):
                expected = hand_tree.price_range[key == "max_price"]
            elif key in ("earliest_time", "latest_time"):
                expected = hand_tree.time_range[key == "latest_time"]
            else:
                expected = getattr(hand_tree, key)
            assert value == float(expected), key


TREE_TEXT = """TreeNode {
    price: 10.0,
    volume: 1.0,
    probability: 0.1,
    time: 0,
    left: null,
    right: TreeNode {
        price: 11.0,
        volume: 5.0,
        probability: 0.5,
        time: 60,
        left: TreeNode {
            price: 10.0,
            volume: 4.0,
            probability: 0.4,
            time: 180,
            left: null,
            right: null,
        },
        right: null,
    },
}"""


def test_tree_text_is_exact():
    # 10, 11, 11, 10: the 11s merge; the second 10 is not below the root, so right, then left of 11.
    tree = build([10.0, 11.0, 11.0, 10.0], [1.0, 2.0, 3.0, 4.0], [0, 60, 120, 180])
    assert tree.get_tree_structure() == TREE_TEXT


@pytest.mark.parametrize("price, volume, lines", [
    (2.5e16, 1e-5, ["price: 2.5e16,", "volume: 1e-5,", "probability: 1.0,"]),
    (0.0001, 12345.678, ["price: 0.0001,", "volume: 12345.678,", "probability: 1.0,"]),
    (-3.0, 1e16, ["price: -3.0,", "volume: 1e16,", "probability: 1.0,"]),
    (9999999999999998.0, 0.0, ["price: 9999999999999998.0,", "volume: 0.0,", "probability: NaN,"]),
    (float("nan"), float("inf"), ["price: NaN,", "volume: inf,", "probability: NaN,"]),
    (float("-inf"), -0.5, ["price: -inf,", "volume: -0.5,", "probability: 1.0,"]),
])
def test_tree_text_number_forms(price, volume, lines):
    text = build([price], [volume], [7]).get_tree_structure()
    body = [line.strip() for line in text.split("\n")]
    assert body == ["TreeNode {", *lines, "time: 7,", "left: null,", "right: null,", "}"]


def test_visualization_ids_edges_and_labels():
    tree = build([10.0, 5.0, 15.0, 12.0], [1.5, 1.0, 1.0, 2.5], [60, 1, 2, 3])
    nodes, edges = tree.get_visualization_data()
    assert [n[0] for n in nodes] == ["0", "0L", "0R", "0RL"]
    assert edges == [("0", "0L"), ("0", "0R"), ("0R", "0RL")]
    assert nodes[0][1] == "Price: 10.00\nVolume: 1.50\nProb: 25.00%\nTime: 60"


def test_volume_total_counts_elements_beyond_the_ticks():
    tree = build([10.0], [1.5, 4.5], [60])  # one tick; the total is 6.0
    assert tree.get_visualization_data()[0] == [("0", "Price: 10.00\nVolume: 1.50\nProb: 25.00%\nTime: 60")]
    assert tree.total_volume == 1.5


def test_empty_tree_reports():
    tree = quelvan.PriceTree()
    assert tree.get_tree_structure() == "Empty tree"
    assert tree.get_visualization_data() == ([], [])
    assert tree.time_range == (I64MAX, I64MIN)
    assert tree.price_range == (DMAX, -DMAX)
    stats = dict(tree.get_tree_statistics())
    assert stats["Time Range"] == "Invalid timestamp → Invalid timestamp"
    assert stats["Price Range"] == f"[{DMAX:.2f}, {-DMAX:.2f}]" and len(stats["Price Range"]) > 600
    for name in ("completeness", "density", "asl", "wpl", "diameter", "skewness", "avg_width", "min_width"):
        assert getattr(tree, name) == 0
    assert tree.get_all_features()["data"]["earliest_time"] == float(I64MAX)


@pytest.mark.parametrize("prices, expect", [
    ([10.0], dict(total_nodes=1, leaf_nodes=1, internal_nodes=0, max_depth=0, max_subtree_nodes=1, asl=1.0,
                  wpl=0.0, diameter=0, skewness=0.0, min_width=1, max_width=1, avg_width=1.0, completeness=1.0,
                  density=0.0, critical_nodes=0, price_range=(10.0, 10.0))),
    ([10.0, 11.0], dict(diameter=1, skewness=-1.0, completeness=2.0, density=1.0, min_width=1, max_width=1,
                        avg_width=1.0, critical_nodes=1)),
    ([10.0, 10.0, 10.0], dict(total_nodes=2, total_volume=6.0, max_depth=1)),
    ([1.0, 2.0, 3.0, 4.0, 5.0], dict(max_depth=4, degree_one_nodes=4, leaf_nodes=1, diameter=4, skewness=-1.0)),
    ([5.0, 4.0, 3.0, 2.0, 1.0], dict(max_depth=4, degree_one_nodes=4, leaf_nodes=1, diameter=4, skewness=1.0)),
])
def test_small_trees(prices, expect):
    tree = build(prices, np.arange(1.0, len(prices) + 1))
    for name, value in expect.items():
        assert getattr(tree, name) == value, name
    assert tree.min_depth == 0


def test_equal_run_merges_into_the_roots_right_child():
    tree = build([10.0, 10.0, 10.0], [1.0, 2.0, 3.0], [50, 40, 30])
    nodes, _ = tree.get_visualization_data()
    assert [n[0] for n in nodes] == ["0", "0R"]
    assert nodes[1][1] == "Price: 10.00\nVolume: 5.00\nProb: 83.33%\nTime: 30"
    assert tree.time_range == (30, 50)


def test_nan_price_goes_right_and_never_merges():
    tree = build([10.0, float("nan"), float("nan"), 12.0, 11.0, 9.0])
    ids = [n[0] for n in tree.get_visualization_data()[0]]
    # NaN right of 10, the second NaN right of it; 12 and 11 go right at every NaN node; 9 left of the root.
    assert ids == ["0", "0L", "0R", "0RR", "0RRR", "0RRRL"]
    assert tree.price_range == (9.0, 12.0)


@pytest.mark.parametrize("seed", range(6))
def test_insertion_matches_the_node_by_node_walk(seed):
    rng = np.random.default_rng(seed)
    n = 400
    prices = rng.choice([9.99, 10.0, 10.01, 10.02, 10.05, 9.95, np.inf, -np.inf], size=n)
    prices[rng.random(n) < (0.05 if seed % 2 else 0.0)] = np.nan
    if seed >= 4:  # long monotone stretches and plateaus
        prices = np.round(np.cumsum(rng.choice([-0.01, 0.0, 0.01, 0.01], size=n)), 2) + 10
    volumes = rng.integers(1, 100, size=n).astype(float)
    times = rng.integers(0, 10_000, size=n)
    tree = build(prices, volumes, times)
    ref = reference_tree(times, prices, volumes)
    nodes, _ = tree.get_visualization_data()
    assert [n[0] for n in nodes] == sorted(ref, key=lambda k: [("0L" + "R").index(c) for c in k])
    for node_id, label in nodes:
        p, v, prob, t = ref[node_id]
        assert label == (f"Price: {p:.2f}\nVolume: {v:.2f}\nProb: {prob * 100:.2f}%\nTime: {t}"
                         .replace("nan", "NaN"))


def test_rebuild_replaces_and_empty_build_keeps():
    tree = build(HAND_PRICES, np.arange(1.0, 8.0), HAND_TIMES)
    first = tree.get_all_features()
    tree.build_tree(np.array(HAND_TIMES, dtype=np.int64), np.array(HAND_PRICES, float), np.arange(1.0, 8.0))
    assert tree.get_all_features() == first
    assert tree.build_tree(np.array([], dtype=np.int64), np.array([]), np.array([])) is None
    assert tree.get_all_features() == first
    tree.build_tree(np.array([5], dtype=np.int64), np.array([1.0]), np.array([2.0]))
    assert tree.total_nodes == 1 and tree.time_range == (5, 5)


def test_zero_volume_total_gives_non_finite_probabilities():
    tree = build([1.0, 2.0], [0.0, 0.0])
    assert "probability: NaN" in tree.get_tree_structure()
    tree = build([1.0, 2.0], [1.0, -1.0])
    assert "probability: inf" in tree.get_tree_structure()
    assert "probability: -inf" in tree.get_tree_structure()


def test_strided_views_are_read():
    prices = np.array([10.0, -1, 11.0, -1, 9.0, -1])
    tree = quelvan.PriceTree()
    tree.build_tree(np.arange(6, dtype=np.int64)[::2], prices[::2], np.ones(6)[::2])
    assert tree.price_range == (9.0, 11.0) and tree.total_nodes == 3


def test_bad_arguments_leave_the_tree_unchanged(hand_tree):
    before = hand_tree.get_all_features()
    t = np.arange(3, dtype=np.int64)
    with pytest.raises(TypeError):
        hand_tree.build_tree(t.astype(float), np.ones(3), np.ones(3))
    with pytest.raises(TypeError):
        hand_tree.build_tree(t, np.ones((3, 1)), np.ones(3))
    with pytest.raises(TypeError):
        hand_tree.build_tree(t, np.ones(3))
    with pytest.raises(ValueError, match="prices和volumes的长度不能小于times"):
        hand_tree.build_tree(t, np.ones(2), np.ones(3))
    with pytest.raises(ValueError, match="prices和volumes的长度不能小于times"):
        hand_tree.build_tree(t, np.ones(3), np.array([]))
    assert hand_tree.get_all_features() == before
    with pytest.raises(TypeError):
        quelvan.PriceTree(1)
    with pytest.raises(AttributeError):
        hand_tree.total_nodes = 3


def test_class_and_method_signatures():
    assert "PriceTree" in quelvan.__all__
    assert str(inspect.signature(quelvan.PriceTree.build_tree)) == "(self, /, times, prices, volumes)"
    assert str(inspect.signature(quelvan.PriceTree().get_all_features)) == "()"
    assert quelvan.PriceTree.get_tree_statistics.__text_signature__ == "($self)"


@pytest.mark.parametrize("step", [0.01, -0.01])
def test_million_monotonic_prices_build_report_and_release(step):
    n = 1_000_000
    tree = build(10.0 + step * np.arange(n), np.ones(n), np.arange(n) + 1_700_000_000)
    assert tree.max_depth == n - 1 and tree.diameter == n - 1
    assert tree.skewness == (-1.0 if step > 0 else 1.0)
    stats = dict(tree.get_tree_statistics())
    assert stats["Total Nodes"] == str(n) and stats["Tree Width (min/avg/max)"] == "1/1.00/1"
    feats = tree.get_all_features()
    assert feats["efficiency"]["asl"] == (n + 1) / 2
    assert feats["shape"]["completeness"] == n / DMAX
    assert feats["shape"]["critical_nodes"] == n // 2  # single-child nodes above the mean size
    assert math.isclose(feats["efficiency"]["wpl"], (n - 1) / n)
    del tree  # releasing a million-deep chain must not recurse


def test_deep_chain_text_and_plotting_data():
    n = 1500
    tree = build(np.arange(n, dtype=float))
    text = tree.get_tree_structure()
    assert text.count("TreeNode {") == n and text.count("null") == n + 1
    assert text.endswith("\n}") and text.split("\n")[-2] == " " * 4 + "},"
    nodes, edges = tree.get_visualization_data()
    assert nodes[-1][0] == "0" + "R" * (n - 1) and len(edges) == n - 1


@pytest.mark.parametrize("method, what", [
    ("get_visualization_data", "绘图数据"),
    ("get_tree_structure", "树结构文本"),
])
def test_deep_chain_reports_too_large_fail_before_building(method, what):
    # ids and indentation grow with depth: a million-deep chain's report needs terabytes
    n = 1_000_000
    tree = build(np.arange(n, dtype=float))
    with pytest.raises(MemoryError, match=rf"^内存分配失败: {what} \({method}\), \d+ × 2 字节 \(\d+ 字节\)$"):
        getattr(tree, method)()
    assert tree.total_nodes == n  # the tree is untouched and still reports its statistics


@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01 00:00:00"),
    (-1, "1969-12-31 23:59:59"),
    (1_704_159_000, "2024-01-02 01:30:00"),
    (-62135596800, "0001-01-01 00:00:00"),
    (-62135596801, "Invalid timestamp"),
    (253402300799, "9999-12-31 23:59:59"),
    (253402300800, "Invalid timestamp"),
    (I64MAX, "Invalid timestamp"),
    (I64MIN, "Invalid timestamp"),
])
def test_time_text_is_utc_within_years_1_to_9999(seconds, text):
    tree = build([10.0], times=[seconds])
    assert dict(tree.get_tree_statistics())["Time Range"] == f"{text} → {text}"
