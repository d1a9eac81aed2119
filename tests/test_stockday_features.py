"""Stock-day feature sets read from the level-2 tree: observable order metrics (episodes of thin
visible books) and the peer-universe meeting features."""
import math
import os
import pathlib
import sys

import numpy as np
import pytest

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import level2_gen as gen  # noqa: E402

DATE = 20240102
F32 = np.float32
CODES_6 = tuple(f"6000{i:02d}" for i in range(10))
KEPT = [0, 1, 3, 4, 5, 6, 7, 8, 9, 17, 18, 19, 20, 21, 22, 23, 25, 26, 27, 29, 30, 31, 32, 34, 36, 37, 38,
        39, 40, 42, 43, 44, 47, 50, 52, 53, 54, 58, 59, 60, 62, 63, 71, 73, 74, 75, 76, 77, 80, 82, 83, 84,
        86, 87, 88, 90, 93, 95, 96, 97, 98, 100, 106, 107, 133, 138, 140, 142, 144, 145, 146]
GROUPS = ("bid_A", "bid_B", "ask_A", "ask_B")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("l2")
    return gen.make_tree(root, codes=CODES_6 + ("000001",), dates=(DATE,), n_trades=1500, n_snapshots=900)


@pytest.fixture
def root(tree, monkeypatch):
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tree.root))
    return tree.root


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tmp_path))
    return tmp_path


def metrics(code="600000", params=None, **kw):
    r = quelvan.py_compute_observable_order_metrics(code, DATE, params, **kw)
    assert list(r) == list(GROUPS)
    return r


def table(group, key="seg_flat"):
    return np.array(group[key], dtype=np.float64).reshape(-1, 71)


def same_result(a, b):
    """Equal groups, NaN equal to NaN."""
    assert list(a) == list(b)
    for k in a:
        assert a[k].keys() == b[k].keys()
        for f in a[k]:
            same(a[k][f], b[k][f])


def differs(a, b):
    try:
        same_result(a, b)
    except AssertionError:
        return True
    return False


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64))


# ---------------------------------------------------------------- a NumPy transcription

def seq_sum(x):
    """float32 sum from zero in index order (cumsum adds one element at a time)."""
    x = np.asarray(x, dtype=F32)
    return F32(0) if x.size == 0 else np.cumsum(x, dtype=F32)[-1]


def mean_std(x):
    n = len(x)
    if n == 0:
        return math.nan, math.nan
    m = F32(seq_sum(x) / F32(n))
    if n == 1:
        return m, math.nan
    d = np.asarray(x, dtype=F32) - m
    return m, F32(np.sqrt(F32(seq_sum(d * d) / F32(n - 1))))


def day_arrays(tree, code):
    sd, td = tree.snapshots[(code, DATE)], tree.trades[(code, DATE)]
    ok, shift = gen._fold(sd.exch_us)
    keep = ok & (sd.ask_prcs[:, 0] != 0) & (sd.bid_prcs[:, 0] != 0)
    times = ((sd.exch_us + gen.UTC8_OFFSET_US) // 1_000_000 - shift)[keep].astype(np.float64)
    a = sd.ask_vols[keep].astype(F32)
    b = sd.bid_vols[keep].astype(F32)
    totals = {"bid": sd.bid_total_vol[keep].astype(F32), "ask": sd.ask_total_vol[keep].astype(F32)}
    sums = {"bid": np.cumsum(b, axis=1, dtype=F32)[:, -1], "ask": np.cumsum(a, axis=1, dtype=F32)[:, -1]}
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = {s: np.where(totals[s] > 0, sums[s] / totals[s], F32(np.nan)).astype(F32) for s in sums}
        imb1 = ((b[:, 0] - a[:, 0]) / (a[:, 0] + b[:, 0])).astype(F32)
    trades = gen.expected_trades(td, with_retreat=False, with_afternoon_adjust=True)
    return times, ratio, imb1, trades


def threshold(x, q):
    v = np.sort(x[np.isfinite(x)])
    k = len(v)
    if k == 0:
        return F32(np.nan)
    if k == 1:
        return v[0]
    pos = F32(q) * F32(k - 1)
    lo = int(math.floor(pos))
    hi = min(lo + 1, k - 1)
    frac = F32(pos - F32(lo))
    return F32(F32(F32(1) - frac) * v[lo] + F32(frac * v[hi]))


def segments(x, theta, t, kind, drop_min, forward_sec):
    n, out = len(x), []
    if kind == "A":
        i = 0
        while i < n:
            if not x[i] < theta:
                i += 1
                continue
            j = i + 1
            while j < n and x[j] < theta:
                j += 1
            if j < n:
                if j - i >= drop_min:
                    out.append((i, j, t[i], t[j]))
                i = j
            else:
                if n - i >= drop_min:
                    out.append((i, n, t[i], t[n - 1]))
                break
    else:
        for i in range(1, n):
            if x[i - 1] >= theta and x[i] < theta:
                end = t[i] + forward_sec
                j = i
                while j < n and not t[j] > end:
                    j += 1
                out.append((i, j, t[i], end))
    return out


def buy_share(trades, t0, t1):
    sel = trades[(trades[:, 0] >= t0) & (trades[:, 0] <= t1)]
    total = seq_sum(sel[:, 2])
    return F32(seq_sum(sel[sel[:, 4] == 66, 2]) / total) if total > 0 else math.nan


@pytest.mark.parametrize("code", ["600000", "600003", "000001"])
@pytest.mark.parametrize("params", [{"drop_min": 2}, {"drop_min": 1, "q": 0.3, "forward_sec": 30.0,
                                                     "pre_minutes": 2.0}])
def test_episodes_and_columns_follow_a_numpy_transcription(tree, root, code, params):
    full = {"q": 0.1, "drop_min": 10, "forward_sec": 60.0, "pre_minutes": 5.0, **params}
    got = metrics(code, params)
    times, ratio, imb1, trades = day_arrays(tree, code)
    window = F32(F32(full["pre_minutes"]) * F32(60))
    n_rows = 0
    for key in GROUPS:
        side, kind = key.split("_")
        theta = threshold(ratio[side], full["q"])
        segs = segments(ratio[side], theta, times, kind, full["drop_min"], float(F32(full["forward_sec"])))
        g = got[key]
        assert g["seg_rows"] == g["pre5_rows"] == len(segs)
        assert g["ncols"] == 71
        rows, pre = table(g), table(g, "pre5_flat")
        want_rows, want_pre = [], []
        for s, e, t0, t1 in segs:
            want_rows.append([*mean_std(imb1[s:e]), buy_share(trades, t0, t1)])
            lo = t0 - float(window)
            a, b = np.searchsorted(times, lo, "left"), np.searchsorted(times, t0, "right")
            want_pre.append([*mean_std(imb1[a:b]), buy_share(trades, lo, t0)] if b > a else [math.nan] * 3)
        if segs:
            same(rows[:, [0, 1, 70]], want_rows)
            same(pre[:, [0, 1, 70]], want_pre)
        n_rows += len(segs)
    assert n_rows > 0


def write_snapshot_day(root, code, bid_ratios, step_s=3):
    """Snapshots from 10:00 every step_s seconds whose bid-side observable ratio is given."""
    lines = []
    for i, r in enumerate(bid_ratios):
        t = gen.local_us(DATE, 10, 0, 0) + i * step_s * 1_000_000
        cols = [""] * gen.SNAPSHOT_COLUMNS
        cols[:7] = [code, str(DATE), str(i), "T", str(t), str(t), "10.0"]
        cols[14], cols[15] = str(1000 * i), str(10000 * i)
        cols[19], cols[20] = "1000", repr(1000.0 / r)
        for lvl in range(10):
            a = 21 + 4 * lvl
            cols[a:a + 4] = [f"{10.01 + lvl / 100:.2f}", str(100 + 7 * lvl), f"{9.99 - lvl / 100:.2f}", "100"]
        lines.append(",".join(cols + [gen.clock_text(t)]))
    gen.write_csv(gen.snapshot_path(root, code, DATE), gen.SNAPSHOT_HEADER, lines)
    gen.write_csv(gen.trade_path(root, code, DATE), gen.TRADE_HEADER, [])


@pytest.mark.parametrize("drop_min, episodes", [(4, 2), (5, 1), (6, 0), (0, 2)])
def test_a_run_of_exactly_drop_min_is_an_episode(scratch, drop_min, episodes):
    # Runs of 5 and 4 snapshots at 0.2 among ratios of 1 (and one 0.5): at this q the
    # threshold lies between 0.2 and 0.5.
    ratios = [1.0] * 10 + [0.2] * 5 + [1.0] * 10 + [0.2] * 4 + [1.0] * 10 + [0.5] + [1.0] * 20
    write_snapshot_day(scratch, "600000", ratios)
    r = metrics("600000", {"drop_min": drop_min, "q": 8.5 / 59})
    assert r["bid_A"]["seg_rows"] == episodes
    assert r["bid_B"]["seg_rows"] == 2            # every downward crossing, whatever drop_min
    assert r["ask_A"]["seg_rows"] == r["ask_B"]["seg_rows"] == 0   # constant ratio: nothing below
    if episodes == 1:
        # One snapshot per row: mean of the level-1 imbalance (0: equal volumes) and no trades.
        row = table(r["bid_A"])[0]
        assert row[0] == 0.0 and math.isnan(row[70])


def test_a_run_that_lasts_to_the_last_snapshot(scratch):
    ratios = [1.0] * 30 + [0.9] + [0.2] * 6
    write_snapshot_day(scratch, "600000", ratios)
    r = metrics("600000", {"drop_min": 6, "q": 5.5 / 36})
    assert r["bid_A"]["seg_rows"] == 1


@pytest.mark.parametrize("rolling_n, nan_cols, some_finite", [
    (5, range(40, 60), []), (9, range(40, 60), []), (15, range(50, 60), [40]),
    (20, [], [40, 50]), (100_000, range(40, 60), [])])
def test_rolling_determinants_need_enough_rows(root, rolling_n, nan_cols, some_finite):
    r = metrics("600001", {"rolling_n": rolling_n, "drop_min": 2})
    rows = np.vstack([table(r[k]) for k in GROUPS])
    assert len(rows) > 0
    pos = {c: i for i, c in enumerate(KEPT)}
    for c in nan_cols:
        if c in pos:
            assert np.isnan(rows[:, pos[c]]).all(), c
    for c in some_finite:
        if c in pos:
            assert (~np.isnan(rows[:, pos[c]])).any(), c  # float32 determinants of volumes overflow to inf


def test_values_are_float32_and_groups_are_whole_rows(root):
    r = metrics("600002", {"drop_min": 2})
    for g in r.values():
        assert len(g["seg_flat"]) == 71 * g["seg_rows"] and len(g["pre5_flat"]) == 71 * g["pre5_rows"]
        v = np.array(g["seg_flat"] + g["pre5_flat"])
        fin = v[np.isfinite(v)]
        same(fin.astype(F32).astype(np.float64), fin)


@pytest.mark.parametrize("params", [None, {}, {"drop_min": -1}, {"drop_min": 10.0}, {"q": "x"},
                                    {"drop_min": 2**64}, {"rolling_n": "20"}])
def test_params_that_do_not_convert_keep_their_defaults(root, params):
    same_result(metrics("600004", params), metrics("600004"))


def test_params_override_and_convert(root):
    same_result(metrics("600004", {"q": 1}), metrics("600004", {"q": 1.0}))
    same_result(metrics("600004", {"drop_min": True}), metrics("600004", {"drop_min": 1}))
    assert differs(metrics("600004", {"drop_min": 1}), metrics("600004"))

    class Lookup:  # any object with item lookup by string key
        def __getitem__(self, key):
            if key == "drop_min":
                return 1
            raise KeyError(key)
    same_result(metrics("600004", Lookup()), metrics("600004", {"drop_min": 1}))


def test_misspelled_param_names_are_refused(root):
    with pytest.raises(ValueError, match="drop_mins"):
        metrics("600004", {"drop_mins": 3})


def test_q_above_one_is_the_largest_ratio(root):
    top = metrics("600005", {"q": 1.0})
    assert top["bid_B"]["seg_rows"] > 0
    same_result(metrics("600005", {"q": 1.5}), top)
    same_result(metrics("600005", {"q": 1e30}), top)


def test_nan_q_and_q_zero_give_no_episodes(root):
    for q in (float("nan"), 0.0):
        r = metrics("600005", {"q": q, "drop_min": 0})
        assert all(g["seg_rows"] == 0 and g["seg_flat"] == [] for g in r.values())


def test_missing_file_is_an_ioerror_with_the_readers_message(root):
    with pytest.raises(OSError) as e:
        metrics("600999")
    msg = str(e.value)
    assert msg.startswith("NotFound: ") and "600999_20240102_transaction.csv" in msg
    assert "QUELVAN_LEVEL2_PATH" in msg


def test_non_utf8_file_is_an_ioerror(scratch):
    write_snapshot_day(scratch, "600000", [1.0] * 5)
    gen.trade_path(scratch, "600000", DATE).write_bytes(gen.TRADE_HEADER.encode() + b"\n\xff\xfe,1\n")
    with pytest.raises(OSError, match="^InvalidData: "):
        metrics("600000")


@pytest.mark.parametrize("code", ["../600000", "600000/..", "a/b", "..", "a\\b"])
def test_codes_that_could_leave_the_root_are_refused(root, code):
    for call in (lambda: metrics(code), lambda: quelvan.personalized_meeting_features(DATE, code)):
        with pytest.raises(ValueError, match="路径分隔符"):
            call()


def test_argument_types(root):
    with pytest.raises(TypeError):
        quelvan.py_compute_observable_order_metrics(600000, DATE)
    with pytest.raises(TypeError):
        quelvan.py_compute_observable_order_metrics("600000", 2024.0)
    with pytest.raises(OverflowError):
        quelvan.py_compute_observable_order_metrics("600000", 2**70)


# ---------------------------------------------------------------- peer-universe meeting features

def features(symbol="600003", *args, **kw):
    out = quelvan.personalized_meeting_features(DATE, symbol, *args, **kw)
    assert isinstance(out, tuple) and len(out) == 4
    return out


def test_names_equal_the_computed_columns(root):
    s, sn, v, vn = features("600003", 5, "code")
    names = quelvan.personalized_meeting_feature_names()
    assert (sn, vn) == names
    assert len(sn) == len(s) == 120 and len(vn) == len(v) == 80
    assert sn[0] == "base_cwalk_peer_stability" and sn[-1] == "crowded_cwalk_tail_heat_asymmetry"
    assert vn[0] == "base_cwalk_peer_strength_vector"
    assert vn[-1] == "crowded_cwalk_volume_weighted_peer_strength_vector"
    assert all(type(x) is list and len(x) == 239 for x in v)
    assert all(type(x) is float for x in s)


def test_defaults_are_100_and_code(root):
    assert features("600003") == features("600003", 100, "code")


@pytest.mark.parametrize("kw", [{"universe_size": None}, {"selection_method": None}])
def test_none_is_a_type_error(root, kw):
    with pytest.raises(TypeError):
        features("600003", **kw)


@pytest.mark.parametrize("method, message", [
    ("foo", "不支持的selection_method: foo"), ("code_foo", "不支持的selection_method: foo"),
    ("Code", "不支持的selection_method: Code"), ("code_code", "不支持的selection_method: code"),
    ("ret_corr ", "不支持的selection_method: ret_corr "), ("code_", "不支持的selection_method: ")])
def test_unsupported_selection_methods(root, method, message):
    with pytest.raises(ValueError) as e:
        features("600003", 5, method)
    assert str(e.value) == message


@pytest.mark.parametrize("symbol, size, method, exc, message", [
    ("600003", 0, "code", ValueError, "universe_size 必须大于0"),
    ("600099", 5, "code", ValueError, "未在候选股票中找到锚点股票: 600099"),
    ("600099", 5, "code_vol_corr", ValueError, "未在候选股票中找到锚点股票: 600099"),
    ("600099", 5, "vol_corr", ValueError, "未找到锚点股票: 600099"),
    ("300001", 5, "code", ValueError, "未找到与锚点同分组的股票: 300001"),
])
def test_selection_errors(root, symbol, size, method, exc, message):
    with pytest.raises(exc) as e:
        features(symbol, size, method)
    assert str(e.value) == message


def test_missing_date_directory(root):
    with pytest.raises(RuntimeError, match="^读取交易目录失败: dir=.*/20240105/transaction, err="):
        quelvan.personalized_meeting_features(20240105, "600003")


def group_counts(v, variant=0):
    return set(v[variant * 20 + 15])


@pytest.mark.parametrize("method", ["ret_corr", "vol_corr", "turnover_corr", "buy_ratio_corr", "amplitude_corr",
                                    "book_tilt_corr", "co_move", "co_burst", "granger", "multidim",
                                    "code_ret_corr", "code_multidim"])
def test_every_scoring_method_keeps_the_requested_size(root, method):
    _, _, v, _ = features("600003", 4, method)
    assert group_counts(v) == {3.0}                      # base keeps up to 8 peers: 3 others
    _, _, v1, _ = features("600003", 1, method)
    assert group_counts(v1) == {0.0}
    _, _, vall, _ = features("600003", 1000, method)
    assert group_counts(vall) == {8.0}                   # 9 others in the bucket, base keeps 8


def test_series_and_scalars_agree(root):
    s, _, v, _ = features("600005", 10, "code")
    for k in range(4):
        S = s[30 * k: 30 * (k + 1)]
        V = [np.array(x) for x in v[20 * k: 20 * (k + 1)]]
        np.testing.assert_allclose(V[0] + V[3], 1.0, rtol=0, atol=1e-15)
        assert S[1] == pytest.approx(V[0].mean())
        assert S[2] == pytest.approx(V[0].max())
        assert S[0] == pytest.approx(V[8][1:].mean())
        assert S[27] == pytest.approx(V[17].mean())
        assert S[16] == pytest.approx(V[0].std(ddof=1))
        assert ((V[14] > 0) & (V[14] <= 1)).all() and ((V[5] > 0) & (V[5] <= 1)).all()
        assert np.isfinite(np.array(s)).all()


def test_a_universe_of_one(root):
    s, _, v, _ = features("000001", 100, "code")
    for k in range(4):
        S = s[30 * k: 30 * (k + 1)]
        assert (S[8], S[9], S[3], S[17]) == (1.0, 0.0, 1.0, 239.0)
        assert v[20 * k + 8] == [1.0] + [0.0] * 238


def test_a_missing_column_of_a_peer(tmp_path, monkeypatch):
    tree = gen.make_tree(tmp_path, codes=("600000", "600001", "600002"), dates=(DATE,), n_trades=200,
                         n_snapshots=100)
    path = tree.trade_path("600002", DATE)
    text = path.read_text().split("\n", 1)
    path.write_text(text[0].replace(",time", ",clock") + "\n" + text[1])
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tmp_path))
    with pytest.raises(ValueError) as e:
        quelvan.personalized_meeting_features(DATE, "600000", 3, "code")
    assert str(e.value) == f"CSV缺少字段: file={path}, field=time"
    # A snapshot-only method never opens the trade file.
    quelvan.personalized_meeting_features(DATE, "600000", 2, "ret_corr")


def test_meeting_features_follow_a_python_transcription(tree, root):
    import meeting_reference as ref
    codes = sorted(CODES_6)
    bars = [ref.symbol_bars(tree.trades[(c, DATE)], tree.snapshots[(c, DATE)], gen.UTC8_OFFSET_US)
            for c in codes]
    u = ref.universe(bars)
    s, _, v, _ = features("600005", 100, "code")
    for k, variant in enumerate(ref.VARIANTS):
        want_s, want_v = ref.role_features(u, codes.index("600005"), variant)
        np.testing.assert_allclose(s[30 * k: 30 * (k + 1)], want_s, rtol=1e-9, atol=1e-12, err_msg=variant[0])
        for j in range(20):
            np.testing.assert_allclose(v[20 * k + j], want_v[j], rtol=1e-9, atol=1e-12,
                                       err_msg=f"{variant[0]} vector {j}")


@pytest.mark.parametrize("method", ["ret_corr", "vol_corr", "turnover_corr", "buy_ratio_corr", "amplitude_corr",
                                    "book_tilt_corr", "co_move", "co_burst", "granger"])
def test_scoring_methods_pick_the_transcribed_peers(tree, root, method):
    import meeting_reference as ref
    series = {c: ref.selection_series(tree.trades[(c, DATE)], tree.snapshots[(c, DATE)], gen.UTC8_OFFSET_US)
              for c in CODES_6}
    chosen = ref.select(series, "600005", 4, method)
    bars = [ref.symbol_bars(tree.trades[(c, DATE)], tree.snapshots[(c, DATE)], gen.UTC8_OFFSET_US) for c in chosen]
    want_s, want_v = ref.role_features(ref.universe(bars), chosen.index("600005"), ref.VARIANTS[0])
    s, _, v, _ = features("600005", 4, method)
    np.testing.assert_allclose(s[:30], want_s, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(v[0], want_v[0], rtol=1e-9, atol=1e-12)
