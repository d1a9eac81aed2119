"""Synthetic level-2 CSV trees: small stock-days of trades and order-book snapshots.

Used by the tests, examples/demo.py, the benchmarks and every subsystem that reads the level-2 tree.
Import it without pytest by putting this folder on the path:

    sys.path.insert(0, str(REPO / "tools"))
    import level2_gen

    tree = level2_gen.make_tree(tmp_path, codes=("000001", "600000"), dates=(20240102, 20240103))
    os.environ["QUELVAN_LEVEL2_PATH"] = str(tree.root)
    day = tree.trades[("000001", 20240102)]          # the ground truth the file was written from
    want = level2_gen.expected_trades(day, with_retreat=False, with_afternoon_adjust=True)

Layout: root/<date>/transaction/<code>_<date>_transaction.csv and
root/<date>/market_data/<code>_<date>_market_data.csv. Times in the files are microseconds since the
Unix epoch (UTC); the exchange clock is UTC+8.

The days carry the quirks of real files: a 09:25 opening auction, the lunch break, rows exactly at
11:30:00 and 13:00:00, the 14:57-15:00 closing auction and after-close rows, cancellation rows with
flag 32 and blank price/turnover, numbers written as "+12.5", " 7.5" (leading blank), ".5", "300." or
left blank, snapshots with an empty book side (first ask or bid price 0 or blank) and, optionally,
CRLF line ends. `expected_trades` and `expected_snapshots` compute what a reader must return from the
ground truth, independently of the native reader.
"""
from __future__ import annotations

import dataclasses
import datetime as _dt
import os
import pathlib

import numpy as np

UTC8_OFFSET_US = 8 * 3600 * 1_000_000
TRADE_COLUMNS = 16       # the reader uses 0-14; later columns (and the trailing "time") are ignored
SNAPSHOT_COLUMNS = 63    # the reader uses 0-60
FLAG_BUY, FLAG_SELL, FLAG_CANCEL = 66, 83, 32

TRADE_HEADER = ("code,date,seq,channel,exch_time_us,local_time_us,trade_index,price,volume,turnover,"
                "flag,order_kind,function_code,ask_order,bid_order,biz_index,time")
SNAPSHOT_HEADER = ",".join(
    ["code", "date", "seq", "status", "exch_time_us", "local_time_us", "last_prc", "open", "high",
     "low", "pre_close", "high_limit", "low_limit", "num_trades", "volume", "turnover",
     "avg_ask_prc", "avg_bid_prc", "iopv", "total_ask_vol", "total_bid_vol"]
    + [f"{side}{kind}{lvl}" for lvl in range(1, 11)
       for side, kind in (("ask", "_prc"), ("ask", "_vol"), ("bid", "_prc"), ("bid", "_vol"))]
    + ["extra1", "extra2", "time"])


def clock_text(exch_us: int) -> str:
    """The "time" column of the UTC+8 clock: HHMMSS followed by three millisecond digits."""
    us = (int(exch_us) + UTC8_OFFSET_US) % (86_400 * 1_000_000)
    s, ms = divmod(us // 1000, 1000)
    return str((s // 3600 * 10000 + s // 60 % 60 * 100 + s % 60) * 1000 + ms)


def local_us(date: int, hh: int, mm: int, ss: int, us: int = 0) -> int:
    """Exchange time (UTC microseconds) of a wall-clock instant of the UTC+8 exchange day."""
    y, m, d = date // 10000, date // 100 % 100, date % 100
    wall = _dt.datetime(y, m, d, hh, mm, ss, tzinfo=_dt.timezone.utc)
    return int(wall.timestamp()) * 1_000_000 + us - UTC8_OFFSET_US


@dataclasses.dataclass
class TradeDay:
    """Ground truth of one trade file, one entry per data line, in file order."""
    code: str
    date: int
    exch_us: np.ndarray     # int64
    price: np.ndarray       # float64 (0 for cancellations)
    volume: np.ndarray
    turnover: np.ndarray
    flag: np.ndarray        # int32: 66, 83 or 32
    ask_order: np.ndarray   # int64, file column 13
    bid_order: np.ndarray   # int64, file column 14
    lines: list             # the data lines as written (without line ends)


@dataclasses.dataclass
class SnapshotDay:
    code: str
    date: int
    exch_us: np.ndarray
    last_prc: np.ndarray
    volume: np.ndarray
    turnover: np.ndarray
    ask_total_vol: np.ndarray
    bid_total_vol: np.ndarray
    ask_prcs: np.ndarray    # (n, 10) float64; 0 where the side is empty
    ask_vols: np.ndarray
    bid_prcs: np.ndarray
    bid_vols: np.ndarray
    lines: list


@dataclasses.dataclass
class Level2Tree:
    root: pathlib.Path
    codes: tuple
    dates: tuple
    trades: dict            # (code, date) -> TradeDay
    snapshots: dict         # (code, date) -> SnapshotDay

    def trade_path(self, code: str, date: int) -> pathlib.Path:
        return trade_path(self.root, code, date)

    def snapshot_path(self, code: str, date: int) -> pathlib.Path:
        return snapshot_path(self.root, code, date)


def trade_path(root, code: str, date: int) -> pathlib.Path:
    return pathlib.Path(root) / str(date) / "transaction" / f"{code}_{date}_transaction.csv"


def snapshot_path(root, code: str, date: int) -> pathlib.Path:
    return pathlib.Path(root) / str(date) / "market_data" / f"{code}_{date}_market_data.csv"


def write_csv(path, header: str, lines, crlf: bool = False) -> pathlib.Path:
    """Writes header and data lines, each ended by a line feed (CRLF with crlf)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    end = "\r\n" if crlf else "\n"
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(header + end)
        for line in lines:
            f.write(line + end)
    return path


def _num(x: float, style: int) -> str:
    """Writes x in one of the spellings the reader must accept, all reading back as x."""
    if style == 1:
        return "+" + repr(float(x))
    if style == 2:
        return " " + repr(float(x))          # leading blank: the reader's general path
    if style == 3 and float(x).is_integer():
        return f"{int(x)}."                  # "300."
    if style == 4 and 0 < x < 1:
        return repr(float(x))[1:]            # ".5"
    if style == 5 and float(x).is_integer():
        return str(int(x))
    return repr(float(x))


def _session_times(rng, date: int, n: int) -> np.ndarray:
    """n sorted exchange times over a whole day, with auctions and the session edges present."""
    fixed = [
        local_us(date, 9, 25, 0), local_us(date, 9, 25, 0),                   # opening auction
        local_us(date, 9, 30, 0), local_us(date, 9, 30, 0, 120_000),
        local_us(date, 11, 29, 59, 990_000), local_us(date, 11, 30, 0),       # morning close
        local_us(date, 11, 30, 0, 400_000),                                   # still 11:30:00
        local_us(date, 13, 0, 0), local_us(date, 13, 0, 0, 10_000),
        local_us(date, 14, 56, 59, 999_999), local_us(date, 14, 57, 0),       # last continuous second
        local_us(date, 14, 57, 0, 500_000), local_us(date, 14, 57, 1),
        local_us(date, 15, 0, 0), local_us(date, 15, 0, 0), local_us(date, 15, 0, 2),  # close, after
    ]
    k = max(n - len(fixed), 0)
    morning = rng.integers(local_us(date, 9, 30, 0), local_us(date, 11, 30, 0), k // 2)
    afternoon = rng.integers(local_us(date, 13, 0, 0), local_us(date, 14, 57, 0), k - k // 2)
    t = np.concatenate([np.array(fixed, dtype=np.int64), morning, afternoon])
    return np.sort(t)[:max(n, 0)] if n < len(fixed) else np.sort(t)


def make_trade_day(code: str, date: int, n: int = 400, seed: int = 0) -> TradeDay:
    rng = np.random.default_rng([seed, date, int(code) if code.isdigit() else len(code)])
    t = _session_times(rng, date, n)
    m = len(t)
    base = float(rng.integers(500, 3000)) / 100.0
    price = np.round(base + np.cumsum(rng.integers(-2, 3, m)) * 0.01, 2)
    price = np.maximum(price, 0.01)
    volume = rng.integers(1, 50, m).astype(np.float64) * 100.0
    flag = np.where(rng.random(m) < 0.5, FLAG_BUY, FLAG_SELL).astype(np.int32)
    cancel = rng.random(m) < 0.12
    flag[cancel] = FLAG_CANCEL
    price[cancel] = 0.0
    ask_order = rng.integers(1_000, 9_000_000, m).astype(np.int64)
    bid_order = rng.integers(1_000, 9_000_000, m).astype(np.int64)
    # A cancellation names only the cancelled side's order.
    side = rng.random(m) < 0.5
    ask_order[cancel & side] = 0
    bid_order[cancel & ~side] = 0
    turnover = np.round(price * volume, 2)
    lines = []
    for i in range(m):
        st = int(rng.integers(0, 8))
        cols = [""] * TRADE_COLUMNS
        cols[0] = code
        cols[1] = str(date)
        cols[2] = str(i + 1)
        cols[3] = "2011"
        cols[4] = (" " + str(t[i])) if st == 6 else str(t[i])       # lenient integer: blanks first
        cols[5] = str(t[i] + 1500)
        cols[6] = str(i)
        if cancel[i]:
            cols[7] = "" if st % 2 == 0 else "0.0"                 # blank reads 0.0
            cols[9] = "" if st % 3 == 0 else "0"
        else:
            cols[7] = _num(price[i], st)
            cols[9] = _num(turnover[i], (st + 3) % 6)
        cols[8] = _num(volume[i], (st + 2) % 6)
        cols[10] = str(int(flag[i]))
        cols[11] = "0"
        cols[12] = "C" if cancel[i] else "F"
        cols[13] = ("+" + str(ask_order[i])) if st == 7 else str(ask_order[i])
        cols[14] = "" if bid_order[i] == 0 and st % 2 else str(bid_order[i])
        cols[15] = str(i * 7)
        lines.append(",".join(cols + [clock_text(t[i])]))
    return TradeDay(code, date, t, price, volume, turnover, flag, ask_order, bid_order, lines)


def _snapshot_times(date: int, step_s: int, n: int) -> np.ndarray:
    """Snapshots every step_s seconds from 09:15, through the lunch break and past the close."""
    start = local_us(date, 9, 15, 0)
    t = start + np.arange(n, dtype=np.int64) * step_s * 1_000_000
    # Exchange clocks carry sub-second parts.
    return t + (np.arange(n, dtype=np.int64) % 7) * 10_000


def make_snapshot_day(code: str, date: int, n: int = 120, seed: int = 0) -> SnapshotDay:
    rng = np.random.default_rng([seed, date, 7, int(code) if code.isdigit() else len(code)])
    step = max(1, (6 * 3600) // max(n, 1))  # spread over 09:15-15:15
    t = _snapshot_times(date, step, n)
    base = float(rng.integers(500, 3000)) / 100.0
    mid = np.round(base + np.cumsum(rng.integers(-2, 3, n)) * 0.01, 2)
    mid = np.maximum(mid, 0.2)
    lvl = np.arange(1, 11) * 0.01
    ask_prcs = np.round(mid[:, None] + lvl[None, :], 2)
    bid_prcs = np.round(mid[:, None] - lvl[None, :], 2)
    ask_vols = rng.integers(1, 500, (n, 10)).astype(np.float64) * 100.0
    bid_vols = rng.integers(1, 500, (n, 10)).astype(np.float64) * 100.0
    # Limit moves: a stretch with an empty ask side (limit up) and one with an empty bid side.
    empty_ask = np.zeros(n, dtype=bool)
    empty_bid = np.zeros(n, dtype=bool)
    if n >= 20:
        empty_ask[n // 3: n // 3 + 3] = True
        empty_bid[2 * n // 3: 2 * n // 3 + 2] = True
    ask_prcs[empty_ask] = 0.0
    ask_vols[empty_ask] = 0.0
    bid_prcs[empty_bid] = 0.0
    bid_vols[empty_bid] = 0.0
    volume = np.cumsum(rng.integers(0, 50, n)).astype(np.float64) * 100.0
    turnover = np.round(volume * mid, 2)
    ask_total = ask_vols.sum(axis=1) + rng.integers(0, 1000, n) * 100.0
    bid_total = bid_vols.sum(axis=1) + rng.integers(0, 1000, n) * 100.0
    lines = []
    for i in range(n):
        st = int(rng.integers(0, 8))
        cols = [""] * SNAPSHOT_COLUMNS
        cols[0] = code
        cols[1] = str(date)
        cols[2] = str(i + 1)
        cols[3] = "T"
        cols[4] = str(t[i])
        cols[5] = str(t[i] + 2000)
        cols[6] = _num(mid[i], st)
        cols[7] = repr(float(mid[0]))
        cols[14] = _num(volume[i], (st + 2) % 6)
        cols[15] = _num(turnover[i], (st + 1) % 6)
        cols[19] = _num(ask_total[i], 5)
        cols[20] = _num(bid_total[i], 5)
        for l in range(10):
            a = 21 + 4 * l
            # An empty side is written blank or as 0 at level 1, as real files do.
            cols[a] = ("" if st % 2 else "0") if ask_prcs[i, l] == 0 else _num(ask_prcs[i, l], st)
            cols[a + 1] = _num(ask_vols[i, l], 5)
            cols[a + 2] = ("" if st % 2 else "0") if bid_prcs[i, l] == 0 else _num(bid_prcs[i, l], st)
            cols[a + 3] = _num(bid_vols[i, l], 5)
        cols[61] = "x"
        lines.append(",".join(cols + [clock_text(t[i])]))
    return SnapshotDay(code, date, t, mid, volume, turnover, ask_total, bid_total,
                       ask_prcs, ask_vols, bid_prcs, bid_vols, lines)


def make_tree(root, codes=("000001", "600000"), dates=(20240102, 20240103), n_trades: int = 400,
              n_snapshots: int = 120, seed: int = 0, crlf: bool = False) -> Level2Tree:
    """Writes both file kinds for every code and date under root and returns their ground truth."""
    root = pathlib.Path(root)
    trades, snaps = {}, {}
    for date in dates:
        for code in codes:
            td = make_trade_day(code, date, n_trades, seed)
            write_csv(trade_path(root, code, date), TRADE_HEADER, td.lines, crlf)
            trades[(code, date)] = td
            sd = make_snapshot_day(code, date, n_snapshots, seed)
            write_csv(snapshot_path(root, code, date), SNAPSHOT_HEADER, sd.lines, crlf)
            snaps[(code, date)] = sd
    return Level2Tree(root, tuple(codes), tuple(dates), trades, snaps)


# ---------------------------------------------------------------- what a reader must return

def _local_seconds(exch_us: np.ndarray) -> np.ndarray:
    # Whole seconds of the UTC+8 clock, truncated toward zero (times here are positive).
    return (exch_us + UTC8_OFFSET_US) // 1_000_000


def _fold(exch_us: np.ndarray):
    """(keep mask, seconds to subtract) of the afternoon fold."""
    s = (exch_us // 1_000_000 + 28_800) % 86_400
    afternoon = (s >= 13 * 3600) & (s <= 14 * 3600 + 57 * 60)
    morning = (s >= 9 * 3600 + 30 * 60) & (s <= 11 * 3600 + 30 * 60)
    return afternoon | morning, np.where(afternoon, 5_400, 0)


def expected_trades(day: TradeDay, with_retreat: bool = False,
                    with_afternoon_adjust: bool = False) -> np.ndarray:
    """The (n, 7) array read_trade_fast returns for this day."""
    keep = np.ones(len(day.exch_us), dtype=bool)
    if not with_retreat:
        keep &= day.flag != FLAG_CANCEL
    sec = _local_seconds(day.exch_us)
    if with_afternoon_adjust:
        ok, shift = _fold(day.exch_us)
        keep &= ok
        sec = sec - shift
    f32 = lambda a: a.astype(np.float32).astype(np.float64)  # noqa: E731
    out = np.column_stack([sec.astype(np.float64), f32(day.price), f32(day.volume),
                           f32(day.turnover), day.flag.astype(np.float64),
                           day.bid_order.astype(np.float64), day.ask_order.astype(np.float64)])
    return np.ascontiguousarray(out[keep]).reshape(-1, 7)


def expected_snapshots(day: SnapshotDay, with_high_low_limited: bool = False,
                       with_afternoon_adjust: bool = False) -> dict:
    """The dict read_market_fast returns for this day."""
    keep = np.ones(len(day.exch_us), dtype=bool)
    if not with_high_low_limited:
        keep &= (day.ask_prcs[:, 0] != 0) & (day.bid_prcs[:, 0] != 0)
    sec = _local_seconds(day.exch_us)
    if with_afternoon_adjust:
        ok, shift = _fold(day.exch_us)
        keep &= ok
        sec = sec - shift
    f64_of_f32 = lambda a: a[keep].astype(np.float32).astype(np.float64)  # noqa: E731
    return {
        "time_sec": sec[keep].astype(np.float64),
        "last_prc": f64_of_f32(day.last_prc),
        "volume": f64_of_f32(day.volume),
        "turnover": f64_of_f32(day.turnover),
        "ask_prcs": day.ask_prcs[keep].astype(np.float32),
        "ask_vols": day.ask_vols[keep].astype(np.float32),
        "bid_prcs": day.bid_prcs[keep].astype(np.float32),
        "bid_vols": day.bid_vols[keep].astype(np.float32),
    }


# ---------------------------------------------------------------- large files for benchmarks

def write_large_trade_file(root, code: str, date: int, n_rows: int, seed: int = 0) -> pathlib.Path:
    """A plain trade file of n_rows continuous-session trades, written quickly (benchmarks)."""
    rng = np.random.default_rng(seed)
    t = np.sort(np.concatenate([
        rng.integers(local_us(date, 9, 30, 0), local_us(date, 11, 30, 0), n_rows // 2),
        rng.integers(local_us(date, 13, 0, 0), local_us(date, 14, 57, 0), n_rows - n_rows // 2)]))
    price = np.round(10.0 + np.cumsum(rng.integers(-1, 2, n_rows)) * 0.01, 2)
    price = np.maximum(price, 0.01)
    volume = rng.integers(1, 100, n_rows) * 100
    flag = np.where(rng.random(n_rows) < 0.5, FLAG_BUY, FLAG_SELL)
    ask = rng.integers(1_000, 90_000_000, n_rows)
    bid = rng.integers(1_000, 90_000_000, n_rows)
    path = trade_path(root, code, date)
    path.parent.mkdir(parents=True, exist_ok=True)
    chunk = 200_000
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(TRADE_HEADER + "\n")
        for s in range(0, n_rows, chunk):
            e = min(s + chunk, n_rows)
            f.write("".join(
                f"{code},{date},{i + 1},2011,{t[i]},{t[i] + 1500},{i},{price[i]:.2f},{volume[i]},"
                f"{price[i] * volume[i]:.2f},{flag[i]},0,F,{ask[i]},{bid[i]},{i},{clock_text(int(t[i]))}\n"
                for i in range(s, e)))
    return path


if __name__ == "__main__":  # a quick look: python tools/level2_gen.py /tmp/l2
    import sys
    tree = make_tree(sys.argv[1] if len(sys.argv) > 1 else "level2_sample")
    for (code, date), td in tree.trades.items():
        print(code, date, len(td.lines), "trades ->", tree.trade_path(code, date))
    print("export", f"QUELVAN_LEVEL2_PATH={os.path.abspath(tree.root)}")
