"""Hash joins: fast_merge, fast_inner_join_dataframes and fast_merge_mixed, cross-checked with pandas."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import quelvan

HOWS = ["inner", "left", "right", "outer"]


def none_first(pair):
    return tuple(-1 if v is None else v for v in pair)


def pairs_of(result):
    (first, second), rows = result
    assert len(first) == len(second) == len(rows)
    return list(zip(first, second)), rows


def pandas_pairs(left, right, lk, rk, how):
    """(left row, right row) pairs of pandas.merge, None for a missing side."""
    lf = pd.DataFrame({f"k{i}": left[:, c] for i, c in enumerate(lk)}).assign(_l=np.arange(len(left)))
    rf = pd.DataFrame({f"k{i}": right[:, c] for i, c in enumerate(rk)}).assign(_r=np.arange(len(right)))
    on = [f"k{i}" for i in range(len(lk))]
    m = lf.merge(rf, on=on, how=how)
    conv = lambda v: None if pd.isna(v) else int(v)  # noqa: E731
    return sorted(((conv(a), conv(b)) for a, b in zip(m["_l"], m["_r"])), key=none_first)


def as_left_right(pairs, how):
    # "right" lists the right row first.
    return sorted(((b, a) if how == "right" else (a, b) for a, b in pairs), key=none_first)


def random_table(rng, rows, cols, key_cols, n_keys):
    t = rng.normal(size=(rows, cols))
    for c in key_cols:
        t[:, c] = rng.integers(0, n_keys, rows).astype(float)
    return t


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("seed", [0, 1])
def test_fast_merge_matches_pandas_with_duplicate_keys(how, seed):
    rng = np.random.default_rng(seed)
    left = random_table(rng, 60, 4, [1, 3], 4)
    right = random_table(rng, 45, 3, [0, 2], 5)
    result = quelvan.fast_merge(left, right, [1, 3], [0, 2], how)
    pairs, rows = pairs_of(result)
    assert as_left_right(pairs, how) == pandas_pairs(left, right, [1, 3], [0, 2], how)
    # Merged rows: the first table's values, then the second's, NaN for a missing side.
    first, second = (right, left) if how == "right" else (left, right)
    for (a, b), row in zip(pairs, rows):
        want = np.concatenate([first[a] if a is not None else np.full(first.shape[1], np.nan),
                               second[b] if b is not None else np.full(second.shape[1], np.nan)])
        np.testing.assert_array_equal(np.array(row), want)
        assert all(type(v) is float for v in row)


def test_output_order_is_probe_major_then_right_only_groups():
    left = np.array([[1.0], [2.0], [1.0]])
    right = np.array([[1.0], [1.0], [3.0]])
    expect = {
        "inner": [(0, 0), (0, 1), (2, 0), (2, 1)],
        "left": [(0, 0), (0, 1), (1, None), (2, 0), (2, 1)],
        "right": [(0, 0), (0, 2), (1, 0), (1, 2), (2, None)],
        "outer": [(0, 0), (0, 1), (1, None), (2, 0), (2, 1), (None, 2)],
    }
    for how, want in expect.items():
        pairs, rows = pairs_of(quelvan.fast_merge(left, right, [0], [0], how))
        assert pairs == want, how
    _, rows = pairs_of(quelvan.fast_merge(left, right, [0], [0], "right"))
    assert rows[4][0] == 3.0 and math.isnan(rows[4][1])
    _, rows = pairs_of(quelvan.fast_merge(left, right, [0], [0], "outer"))
    assert math.isnan(rows[5][0]) and rows[5][1] == 3.0
    assert quelvan.fast_merge(left, right, [0], [0]) == quelvan.fast_merge(left, right, [0], [0], "inner")


def test_keys_compare_by_bit_pattern():
    nan = np.float64("nan")
    left = np.array([[nan, 1.0], [0.0, 2.0], [-0.0, 3.0]])
    right = np.array([[nan, 10.0], [0.0, 20.0]])
    pairs, _ = pairs_of(quelvan.fast_merge(left, right, [0], [0], "inner"))
    assert pairs == [(0, 0), (1, 1)]
    # A NaN with another payload is another key.
    other_nan = np.array([0x7FF8000000000001], dtype=np.int64).view(np.float64)
    pairs, _ = pairs_of(quelvan.fast_merge(np.array([other_nan]).reshape(1, 1), right, [0], [0]))
    assert pairs == []


def test_empty_tables_and_empty_key_lists():
    left = np.array([[1.0, 2.0], [3.0, 4.0]])
    right_empty = np.empty((0, 3))
    pairs, rows = pairs_of(quelvan.fast_merge(left, right_empty, [0], [1], "left"))
    assert pairs == [(0, None), (1, None)]
    assert rows[0][:2] == [1.0, 2.0] and all(math.isnan(v) for v in rows[0][2:]) and len(rows[0]) == 5
    right = np.array([[5.0], [5.0], [6.0]])
    pairs, rows = pairs_of(quelvan.fast_merge(np.empty((0, 2)), right, [0], [0], "outer"))
    assert sorted(pairs, key=lambda p: p[1]) == [(None, 0), (None, 1), (None, 2)]
    assert pairs[:2] in ([(None, 0), (None, 1)], [(None, 2), (None, 0)])  # grouped by key
    assert quelvan.fast_merge(np.empty((0, 2)), right, [0], [0], "inner") == (([], []), [])
    pairs, _ = pairs_of(quelvan.fast_merge(left, right, [], [], "inner"))
    assert pairs == [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]


def test_strided_inputs():
    big = np.arange(40.0).reshape(10, 4) % 3
    left, right = big[::2, ::2], big[1::3, 1:]
    for how in HOWS:
        pairs, rows = pairs_of(quelvan.fast_merge(left, right, [1], [1], how))
        assert as_left_right(pairs, how) == pandas_pairs(left, right, [1], [1], how)


@pytest.mark.parametrize("args, message", [
    (([0], [0, 1], "bogus"), "左表和右表的连接键数量必须相同"),
    (([2], [0], "inner"), "左表连接键索引超出范围"),
    (([0], [3], "inner"), "右表连接键索引超出范围"),
    (([2], [3], "inner"), "左表连接键索引超出范围"),
    (([0], [0], "INNER"), "不支持的连接类型: INNER"),
    (([0], [0], "cross"), "不支持的连接类型: cross"),
])
def test_fast_merge_validation_order(args, message):
    with pytest.raises(ValueError) as e:
        quelvan.fast_merge(np.ones((2, 2)), np.ones((2, 3)), *args)
    assert str(e.value) == message


@pytest.mark.parametrize("call, exc", [
    (lambda: quelvan.fast_merge(np.ones((2, 2)), np.ones((2, 2)), [-1], [0]), OverflowError),
    (lambda: quelvan.fast_merge(np.ones((2, 2)), np.ones((2, 2)), [0], [0], None), TypeError),
    (lambda: quelvan.fast_merge(np.ones(2), np.ones((2, 2)), [0], [0]), TypeError),
    (lambda: quelvan.fast_merge(np.ones((2, 2), dtype=np.float32), np.ones((2, 2)), [0], [0]), TypeError),
    (lambda: quelvan.fast_merge(np.ones((2, 2)), np.ones((2, 2)), "0", [0]), TypeError),
])
def test_fast_merge_argument_conversion(call, exc):
    with pytest.raises(exc):
        call()


# ---------------------------------------------------------------- fast_inner_join_dataframes

def test_inner_join_dataframes_drops_right_key_columns():
    rng = np.random.default_rng(4)
    left = pd.DataFrame(random_table(rng, 30, 3, [0], 4))
    right = pd.DataFrame(random_table(rng, 20, 4, [2], 4))
    rows = quelvan.fast_inner_join_dataframes(left, right, [0], [2])
    m = left.reset_index().merge(right.reset_index(), left_on=0, right_on=2, how="inner")
    want = sorted(map(tuple, np.column_stack([left.values[m["index_x"]],
                                              right.values[m["index_y"]][:, [0, 1, 3]]]).tolist()))
    assert sorted(map(tuple, rows)) == want
    # Repeated key columns are dropped once; order of the key list does not matter.
    rows2 = quelvan.fast_inner_join_dataframes(left, right, [0, 0], [2, 2])
    assert sorted(map(tuple, rows2)) == want


def test_inner_join_dataframes_unvalidated_inputs():
    df = pd.DataFrame(np.ones((3, 3)))
    assert quelvan.fast_inner_join_dataframes(df, df, [0], [0, 1]) == []
    with pytest.raises(ValueError, match="右表连接键索引超出范围"):
        quelvan.fast_inner_join_dataframes(df, df, [0], [5])
    with pytest.raises(ValueError, match="左表连接键索引超出范围"):
        quelvan.fast_inner_join_dataframes(df, df, [7], [0])
    empty = pd.DataFrame(np.empty((0, 3)))
    assert quelvan.fast_inner_join_dataframes(empty, empty, [9], [9]) == []
    with pytest.raises(AttributeError):
        quelvan.fast_inner_join_dataframes(np.ones((2, 2)).tolist(), df, [0], [0])
    with pytest.raises(TypeError):
        quelvan.fast_inner_join_dataframes(pd.DataFrame({"a": ["x"]}), df, [0], [0])


# ---------------------------------------------------------------- fast_merge_mixed

def mixed(left, right, lk=(0,), rk=(0,), how="inner"):
    return pairs_of(quelvan.fast_merge_mixed(left, right, list(lk), list(rk), how))


def test_mixed_dataframe_text_keys_against_list_rows():
    left = pd.DataFrame({"code": ["000001", "600000", "000001"], "x": [1.5, 2.5, 3.5]})
    right = [["000001", "平安银行"], ["300750", "宁德时代"]]
    pairs, rows = mixed(left, right, how="left")
    assert pairs == [(0, 0), (1, None), (2, 0)]
    assert rows[0] == ["000001", 1.5, "000001", "平安银行"]
    assert rows[1] == ["600000", 2.5, None, None]
    assert rows[2][3] is right[0][1]  # cells are shared, not copied


@pytest.mark.parametrize("how", HOWS)
def test_mixed_matches_pandas_on_text_and_number_keys(how):
    rng = np.random.default_rng(11)
    keys = ["a", "b", "é", "中", 1.0, 2.0]
    lkeys = [keys[i] for i in rng.integers(0, len(keys), 40)]
    rkeys = [keys[i] for i in rng.integers(0, len(keys), 30)]
    left = [[k, i] for i, k in enumerate(lkeys)]
    right = [[i, k] for i, k in enumerate(rkeys)]
    pairs, rows = mixed(left, right, [0], [1], how)
    lf = pd.DataFrame({"k": pd.Series(lkeys, dtype=object), "_l": range(40)})
    rf = pd.DataFrame({"k": pd.Series(rkeys, dtype=object), "_r": range(30)})
    m = lf.merge(rf, on="k", how=how)
    conv = lambda v: None if pd.isna(v) else int(v)  # noqa: E731
    want = sorted(((conv(a), conv(b)) for a, b in zip(m["_l"], m["_r"])), key=none_first)
    assert as_left_right(pairs, how) == want


def test_mixed_numbers_of_any_python_type_match():
    left = [[1, "int"], [True, "bool"], [np.int64(1), "np.int64"], [2, "two"]]
    right = [[1.0, "float"], [np.float32(1.0), "f32"]]
    pairs, _ = mixed(left, right)
    assert pairs == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]
    assert mixed([["1"]], [[1]])[0] == []  # text never equals a number


def test_mixed_timestamps_and_datetimes_do_not_match():
    ts = pd.Timestamp("2024-01-02 09:30:00")
    left = [[ts, 1], [dt.datetime(2024, 1, 2, 9, 30), 2], [dt.date(2024, 1, 2), 3]]
    right = [[pd.Timestamp("2024-01-02 09:30:00"), "ts"], [dt.datetime(2024, 1, 2, 9, 30), "dt"],
             [dt.date(2024, 1, 2), "d"], [str(dt.date(2024, 1, 2)), "text of a date"]]
    pairs, _ = mixed(left, right)
    # A date object and the text of the same date share their string form.
    assert pairs == [(0, 0), (1, 1), (2, 2), (2, 3)]


def test_mixed_numpy_tables_give_numpy_scalars():
    left = np.array([[1.0, 2.0], [3.0, 4.0]])
    right = np.array([[3.0, 30.0]])
    pairs, rows = mixed(left, right, how="outer")
    assert pairs == [(0, None), (1, 0)]
    assert rows[1] == [3.0, 4.0, 3.0, 30.0] and isinstance(rows[1][0], np.float64)
    assert rows[0][2:] == [None, None]
    obj = np.array([["x", 1], ["y", 2]], dtype=object)
    pairs, rows = mixed(obj, [["y", "why"]])
    assert pairs == [(1, 0)] and rows[0] == ["y", 2, "y", "why"]


def test_mixed_padding_and_empty_tables():
    left = [[1, "a", "b"], [2, "c", "d"]]
    pairs, rows = mixed(left, [], how="left")
    assert pairs == [(0, None), (1, None)] and rows == left
    pairs, rows = mixed([], [[5, "x"]], how="outer")
    assert pairs == [(None, 0)] and rows == [[5, "x"]]
    pairs, rows = mixed([[1, "a"]], [[9, "x", "y"]], how="outer")
    assert rows == [[1, "a", None, None, None], [None, None, 9, "x", "y"]]
    pairs, rows = mixed([[1, "a"]], [[9, "x", "y"]], how="right")
    assert pairs == [(0, None)] and rows == [[9, "x", "y", None, None]]


@pytest.mark.parametrize("left, right, lk, rk, how, exc, message", [
    ([[None]], [[1]], [0], [0], "inner", TypeError,
     "不支持的键类型: NoneType (尝试转换为字符串或时间戳失败)"),
    ([[1]], [(1,)], [0], [0], "inner", ValueError, "数据必须是二维列表"),
    ([[1]], ([1],), [0], [0], "inner", ValueError, "无法获取数组形状"),
    ([[1]], [[1]], [0], [0, 0], "bogus", ValueError, "左表和右表的连接键数量必须相同"),
    ([[1]], [[1]], [3], [0], "bogus", ValueError, "左表连接键索引超出范围"),
    ([[1]], [[1]], [0], [1], "inner", ValueError, "右表连接键索引超出范围"),
    ([[1]], [[1]], [0], [0], "Left", ValueError, "不支持的连接类型: Left"),
    ([[1], []], [[1]], [0], [0], "inner", ValueError, "左表连接键索引超出范围"),
    ([[object()]], [[1]], [0], [0], "inner", TypeError, "不支持的键类型: object"),
    (pd.Series([1, 2]), [[1]], [0], [0], "inner", ValueError, None),
    ([[1]], [[1]], [-1], [0], "inner", OverflowError, None),
])
def test_mixed_failures(left, right, lk, rk, how, exc, message):
    with pytest.raises(exc) as e:
        quelvan.fast_merge_mixed(left, right, lk, rk, how)
    if message is not None:
        assert str(e.value).startswith(message)


def test_mixed_errors_raised_by_the_callers_objects_propagate():
    class Table:
        shape = (2, 1)

        def __getitem__(self, idx):
            raise KeyError(idx)

    with pytest.raises(KeyError):
        quelvan.fast_merge_mixed(Table(), [[1]], [0], [0])

    class Bad:
        def __float__(self):
            raise RuntimeError("boom")

    with pytest.raises(TypeError, match=r"^不支持的键类型: \S*<locals>\.Bad "):
        quelvan.fast_merge_mixed([[Bad()]], [[1]], [0], [0])


class _Boom(Exception):
    pass


@pytest.mark.parametrize("raising", ["values", "index"])
def test_mixed_error_raised_by_a_frame_property_propagates_unchanged(raising):
    # hasattr would swallow the property's error and read the object some other way.
    class Frame:
        shape = (1, 1)

        def __getitem__(self, idx):
            return 1.0

        @property
        def values(self):
            if raising == "values":
                raise _Boom("values failed")
            return np.array([[1.0]])

        @property
        def index(self):
            raise _Boom("index failed")

    with pytest.raises(_Boom, match=f"{raising} failed"):
        quelvan.fast_merge_mixed(Frame(), [[1.0]], [0], [0])
    # A property that is merely absent (AttributeError) still means "not a frame".
    class NoValues:
        shape = (1, 1)

        def __getitem__(self, idx):
            return 1.0

        @property
        def values(self):
            raise AttributeError("values")

    assert pairs_of(quelvan.fast_merge_mixed(NoValues(), [[1.0]], [0], [0]))[0] == [(0, 0)]


def test_joins_too_large_for_memory_fail_before_building():
    """Duplicate keys multiply: a cross product that cannot fit is refused up front, not built."""
    big = np.ones((50_000, 2))
    for call in (lambda: quelvan.fast_merge(big, big, [0], [0]),
                 lambda: quelvan.fast_inner_join_dataframes(pd.DataFrame(big), pd.DataFrame(big), [0], [0]),
                 lambda: quelvan.fast_merge_mixed(big[:5000], [[1.0]] * 500_000, [0], [0])):
        with pytest.raises(MemoryError, match="^连接结果过大: "):
            call()
