"""Level-2 CSV reader: read_trade_fast and read_market_fast over a generated level-2 tree."""
import datetime as dt
import pathlib
import sys

import numpy as np
import pytest

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen as gen  # noqa: E402

DATE = 20240102
MAP_THRESHOLD = 8 * 1024 * 1024
SNAPSHOT_KEYS = ["time_sec", "last_prc", "volume", "turnover", "ask_prcs", "ask_vols", "bid_prcs",
                 "bid_vols"]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return gen.make_tree(tmp_path_factory.mktemp("level2"), codes=("000001", "600000", "300750"),
                         dates=(20240102, 20240103), n_trades=500, n_snapshots=150, seed=3)


@pytest.fixture
def root(tree, monkeypatch):
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tree.root))
    return tree.root


@pytest.fixture
def scratch_root(tmp_path, monkeypatch):
    """An empty root for hand-written files."""
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tmp_path))
    return tmp_path


def assert_snapshots_equal(got, want):
    assert list(got) == SNAPSHOT_KEYS
    for key in SNAPSHOT_KEYS:
        dtype = np.float64 if key in SNAPSHOT_KEYS[:4] else np.float32
        assert got[key].dtype == dtype, key
        assert got[key].flags.c_contiguous
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def us_at(date, hh, mm, ss, us=0):
    return gen.local_us(date, hh, mm, ss, us)


def trade_line(t_us, price="10.5", volume="100", turnover="1050", flag="66", ask="11", bid="22"):
    cols = ["000001", str(DATE), "1", "2011", str(t_us), "0", "0", price, volume, turnover, flag, "0",
            "F", ask, bid]
    return ",".join(cols)


def write_trades(root, lines, code="000001", header=gen.TRADE_HEADER, raw=None):
    path = gen.trade_path(root, code, DATE)
    path.parent.mkdir(parents=True, exist_ok=True)
    if raw is not None:
        path.write_bytes(raw)
    else:
        gen.write_csv(path, header, lines)
    return path


def snapshot_line(t_us, ask1="10.01", bid1="9.99"):
    cols = [""] * 61
    cols[4] = str(t_us)
    cols[6] = "10.0"
    for lvl in range(10):
        cols[21 + 4 * lvl] = f"{10.01 + 0.01 * lvl:.2f}"
        cols[22 + 4 * lvl] = "100"
        cols[23 + 4 * lvl] = f"{9.99 - 0.01 * lvl:.2f}"
        cols[24 + 4 * lvl] = "200"
    cols[21], cols[23] = ask1, bid1
    return ",".join(cols)


def write_snapshots(root, lines, header=gen.SNAPSHOT_HEADER):
    return gen.write_csv(gen.snapshot_path(root, "000001", DATE), header, lines)


# ---------------------------------------------------------------- whole stock-days

@pytest.mark.parametrize("with_retreat", [0, 1, 5])
@pytest.mark.parametrize("fold", [False, True])
def test_trades_match_the_generated_days(tree, root, with_retreat, fold):
    for (code, date), day in tree.trades.items():
        got = quelvan.read_trade_fast(code, date, with_retreat, fold)
        assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape[1] == 7
        np.testing.assert_array_equal(got, gen.expected_trades(day, with_retreat != 0, fold))


@pytest.mark.parametrize("limited", [0, 2])
@pytest.mark.parametrize("fold", [False, True])
def test_snapshots_match_the_generated_days(tree, root, limited, fold):
    for (code, date), day in tree.snapshots.items():
        got = quelvan.read_market_fast(code, date, limited, fold)
        assert_snapshots_equal(got, gen.expected_snapshots(day, limited != 0, fold))


def test_defaults_drop_cancellations_and_limit_snapshots_without_fold(tree, root):
    day = tree.trades[("000001", DATE)]
    np.testing.assert_array_equal(quelvan.read_trade_fast("000001", DATE),
                                  gen.expected_trades(day, False, False))
    np.testing.assert_array_equal(quelvan.read_trade_fast(code="000001", date=DATE,
                                                          with_afternoon_adjust=True),
                                  gen.expected_trades(day, False, True))
    snap = tree.snapshots[("000001", DATE)]
    assert_snapshots_equal(quelvan.read_market_fast("000001", DATE),
                           gen.expected_snapshots(snap, False, False))


def test_crlf_files_read_like_lf_files(tmp_path, monkeypatch):
    crlf = gen.make_tree(tmp_path, codes=("000001",), dates=(DATE,), crlf=True, seed=9)
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tmp_path))
    assert b"\r\n" in crlf.trade_path("000001", DATE).read_bytes()
    np.testing.assert_array_equal(quelvan.read_trade_fast("000001", DATE, 1, True),
                                  gen.expected_trades(crlf.trades[("000001", DATE)], True, True))
    assert_snapshots_equal(quelvan.read_market_fast("000001", DATE, 1, False),
                           gen.expected_snapshots(crlf.snapshots[("000001", DATE)], True, False))


def test_mapped_reads_equal_whole_file_reads(tree, scratch_root):
    """Files of 8 MiB or more take the mapped, chunked path; the records must not change."""
    day = tree.trades[("600000", DATE)]
    reps = MAP_THRESHOLD // sum(len(x) + 1 for x in day.lines) + 2
    path = write_trades(scratch_root, day.lines * reps)
    assert path.stat().st_size >= MAP_THRESHOLD
    for retreat, fold in [(0, False), (1, True)]:
        want = gen.expected_trades(day, retreat != 0, fold)
        got = quelvan.read_trade_fast("000001", DATE, retreat, fold)
        np.testing.assert_array_equal(got, np.tile(want, (reps, 1)))

    snap = tree.snapshots[("600000", DATE)]
    reps = MAP_THRESHOLD // sum(len(x) + 1 for x in snap.lines) + 2
    path = write_snapshots(scratch_root, snap.lines * reps)
    assert path.stat().st_size >= MAP_THRESHOLD
    want = gen.expected_snapshots(snap, False, True)
    got = quelvan.read_market_fast("000001", DATE, 0, True)
    tiled = {k: np.concatenate([v] * reps) for k, v in want.items()}
    assert_snapshots_equal(got, tiled)


# ---------------------------------------------------------------- line rules

@pytest.mark.parametrize("hms, expected", [
    ((9, 29, 59), None), ((9, 30, 0), (9, 30, 0)), ((11, 30, 0), (11, 30, 0)),
    ((11, 30, 1), None), ((12, 0, 0), None), ((13, 0, 0), (11, 30, 0)),
    ((14, 57, 0), (13, 27, 0)), ((14, 57, 1), None), ((15, 0, 0), None), ((9, 25, 0), None),
])
def test_afternoon_fold_keeps_and_shifts_trading_seconds(scratch_root, hms, expected):
    t = us_at(DATE, *hms, 400_000)
    write_trades(scratch_root, [trade_line(t)])
    folded = quelvan.read_trade_fast("000001", DATE, 0, True)
    plain = quelvan.read_trade_fast("000001", DATE, 0, False)
    wall = lambda h, m, s: dt.datetime(2024, 1, 2, h, m, s, tzinfo=dt.timezone.utc).timestamp()  # noqa
    assert plain[:, 0].tolist() == [wall(*hms)]
    assert folded[:, 0].tolist() == ([] if expected is None else [wall(*expected)])
    write_snapshots(scratch_root, [snapshot_line(t)])
    assert quelvan.read_market_fast("000001", DATE, 0, True)["time_sec"].tolist() == \
        ([] if expected is None else [wall(*expected)])


def test_time_is_the_whole_local_second_exactly(scratch_root):
    t0 = us_at(DATE, 9, 30, 0)
    write_trades(scratch_root, [trade_line(t0 + 999_999), trade_line(t0 + 1_000_000)])
    got = quelvan.read_trade_fast("000001", DATE)[:, 0]
    epoch = t0 // 1_000_000
    assert got.tolist() == [epoch + 28_800, epoch + 28_801]
    assert got[1] - got[0] == 1.0


def test_columns_map_to_record_fields(scratch_root):
    t = us_at(DATE, 10, 0, 0)
    write_trades(scratch_root, [trade_line(t, "12.34", "300", "3702", "83", ask="5551", bid="7772")])
    row = quelvan.read_trade_fast("000001", DATE)[0]
    assert row.tolist() == [t // 1_000_000 + 28_800, np.float32(12.34), 300.0, 3702.0, 83.0,
                            7772.0, 5551.0]


@pytest.mark.parametrize("text, value", [
    ("", 0.0), ("+", 0.0), ("-", 0.0), ("5.", 5.0), (".5", 0.5), ("1e3", 1000.0), (" 7.5", 7.5),
    ("7.5 ", 7.5), ("+12.5", 12.5), ("-2.25", -2.25), ("1.2.3", np.float32(1.2)), ("abc", np.nan),
    ("+-1", np.nan), ("1,5", 1.0), ("inf", np.inf), ("-0", 0.0), ("-0.0", -0.0), (".", 0.0),
    ("12345678901234567890", 1.2345678901234567e19), ("0.1234567890123456789", 0.1234567890123456789),
])
def test_decimal_columns(scratch_root, text, value):
    write_trades(scratch_root, [trade_line(us_at(DATE, 10, 0, 0), price=text)])
    got = quelvan.read_trade_fast("000001", DATE)[0, 1]
    np.testing.assert_equal(got, np.float64(np.float32(value)))


@pytest.mark.parametrize("text, value", [
    ("", 0), ("  12", 12), ("+7", 7), ("-3", -3), ("12.7", 12), ("abc", 0), ("-", 0), ("00042", 42),
])
def test_lenient_integer_columns(scratch_root, text, value):
    write_trades(scratch_root, [trade_line(us_at(DATE, 10, 0, 0), ask=text, bid=text)])
    row = quelvan.read_trade_fast("000001", DATE)[0]
    assert row[5] == value and row[6] == value


@pytest.mark.parametrize("flag, with_retreat, kept", [
    ("32", 0, False), (" 32", 0, True), ("032", 0, True), ("32 ", 0, True), ("32", 5, True),
    ("32", -1, True), ("66", 0, True),
])
def test_cancellation_rows(scratch_root, flag, with_retreat, kept):
    write_trades(scratch_root, [trade_line(us_at(DATE, 10, 0, 0), flag=flag)])
    got = quelvan.read_trade_fast("000001", DATE, with_retreat)
    assert len(got) == int(kept)
    if kept:
        assert got[0, 4] == int(flag)


@pytest.mark.parametrize("ask1, bid1, dropped", [
    ("", "9.99", True), ("0", "9.99", True), ("10.01", "0.0", True), ("abc", "9.99", False),
    ("10.01", "9.99", False),
])
def test_empty_book_side_snapshots(scratch_root, ask1, bid1, dropped):
    write_snapshots(scratch_root, [snapshot_line(us_at(DATE, 10, 0, 0), ask1, bid1)])
    assert len(quelvan.read_market_fast("000001", DATE)["time_sec"]) == int(not dropped)
    assert len(quelvan.read_market_fast("000001", DATE, 1)["time_sec"]) == 1


def test_snapshots_with_zero_or_blank_time_are_dropped(scratch_root):
    good = snapshot_line(us_at(DATE, 10, 0, 0))
    write_snapshots(scratch_root, [snapshot_line(0), snapshot_line("   "), snapshot_line("x1"),
                                   "", good])
    assert len(quelvan.read_market_fast("000001", DATE, 1)["time_sec"]) == 1


@pytest.mark.parametrize("raw", [gen.TRADE_HEADER.encode() + b"\n", gen.TRADE_HEADER.encode(),
                                 b"", b"\n\n\n"])
def test_header_only_files_yield_no_records(scratch_root, raw):
    write_trades(scratch_root, None, raw=raw)
    assert quelvan.read_trade_fast("000001", DATE, 1).shape == (0, 7)
    path = gen.snapshot_path(scratch_root, "000001", DATE)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(raw.replace(gen.TRADE_HEADER.encode(), gen.SNAPSHOT_HEADER.encode()))
    got = quelvan.read_market_fast("000001", DATE, 1)
    assert [got[k].shape for k in SNAPSHOT_KEYS] == [(0,)] * 4 + [(0, 10)] * 4


# ---------------------------------------------------------------- paths and failures

def test_missing_file_under_the_variable_root(scratch_root):
    expected = f"{scratch_root}/{DATE}/transaction/000009_{DATE}_transaction.csv"
    with pytest.raises(OSError) as e:
        quelvan.read_trade_fast("000009", DATE)
    assert str(e.value) == "read_trade_fast 失败: QUELVAN_LEVEL2_PATH 指定路径不存在: " + expected
    with pytest.raises(OSError, match="^read_market_fast 失败: QUELVAN_LEVEL2_PATH 指定路径不存在: "):
        quelvan.read_market_fast("000009", DATE)


@pytest.mark.skipif(pathlib.Path("/ssd_data/stock").exists(), reason="site data root present")
def test_missing_file_without_the_variable(monkeypatch):
    monkeypatch.delenv("QUELVAN_LEVEL2_PATH", raising=False)
    with pytest.raises(OSError) as e:
        quelvan.read_market_fast("000001", DATE)
    assert str(e.value) == ("read_market_fast 失败: 股票数据文件未找到: {root}/20240102/market_data/"
                            "000001_20240102_market_data.csv")


@pytest.mark.parametrize("code", ["../000001", "..", "a/b", "/etc/passwd", "x\\y", "000001/.."])
def test_codes_that_could_leave_the_root_are_refused(root, code):
    with pytest.raises(ValueError):
        quelvan.read_trade_fast(code, DATE)
    with pytest.raises(ValueError):
        quelvan.read_market_fast(code, DATE)


def test_invalid_utf8_and_unreadable_paths(scratch_root):
    write_trades(scratch_root, None, raw=gen.TRADE_HEADER.encode() + b"\n\xff\xfe,1\n")
    with pytest.raises(OSError, match="^read_trade_fast 失败: stream did not contain valid UTF-8$"):
        quelvan.read_trade_fast("000001", DATE)
    gen.trade_path(scratch_root, "000002", DATE).mkdir(parents=True)
    with pytest.raises(OSError, match="^read_trade_fast 失败: "):
        quelvan.read_trade_fast("000002", DATE)


@pytest.mark.parametrize("call", [
    lambda: quelvan.read_trade_fast("000001", DATE, None),
    lambda: quelvan.read_trade_fast("000001", DATE, 0, None),
    lambda: quelvan.read_trade_fast("000001", DATE, 0, 1),
    lambda: quelvan.read_trade_fast(1, DATE),
    lambda: quelvan.read_trade_fast("000001", "20240102"),
    lambda: quelvan.read_market_fast("000001", DATE, None),
    lambda: quelvan.read_market_fast("000001", DATE, 0, 0),
])
def test_argument_types(root, call):
    with pytest.raises(TypeError):
        call()
    with pytest.raises(OverflowError):
        quelvan.read_trade_fast("000001", DATE, 2**31)
