"""Stock-day feature sets from the level-2 tree: observable order metrics over 50 generated stock-days
and peer-universe meeting features over a 300-code universe, beside pandas loading the same files.

Run: .venv/bin/python bench/stockday.py   (about a minute; writes a temporary tree first)
The pandas side only loads the files (by column name, as the features need them) and computes
nothing, so its time is a lower bound of any pandas implementation. Rounds alternate the two sides;
lines give medians, stock-days per second and the ratio pandas / quelvan. Both sides run on one
thread: the Python functions hold the interpreter lock (the factor pipeline runs the native
observable metrics on its own worker threads).
"""
import os
import pathlib
import statistics
import sys
import tempfile
import time

import pandas as pd

import quelvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402

DATE = 20240102
ROUNDS = 3


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleave(ours, theirs):
    a, b = [], []
    for _ in range(ROUNDS):
        a.append(timed(ours))
        b.append(timed(theirs))
    return statistics.median(a), statistics.median(b)


def line(title, days, ours, theirs, other_name):
    print(f"{title}")
    print(f"    quelvan {ours:8.3f} s  {days / ours:8.1f} stock-days/s")
    print(f"    {other_name:<40} {theirs:8.3f} s  {days / theirs:8.1f} stock-days/s   ratio {theirs / ours:5.2f}x")


def bench_observable(root):
    codes = [f"{600000 + i:06d}" for i in range(50)]
    level2_gen.make_tree(root, codes=codes, dates=(DATE,), n_trades=12000, n_snapshots=4800)
    os.environ["QUELVAN_LEVEL2_PATH"] = str(root)

    def ours():
        for c in codes:
            quelvan.py_compute_observable_order_metrics(c, DATE)

    def theirs():
        for c in codes:
            pd.read_csv(level2_gen.trade_path(root, c, DATE))
            pd.read_csv(level2_gen.snapshot_path(root, c, DATE))

    o, t = interleave(ours, theirs)
    line("observable order metrics, 50 stock-days (12,000 trades, 4,800 snapshots each), default params",
         len(codes), o, t, "pandas.read_csv of both files (load only)")


def bench_meeting(root):
    codes = [f"{600000 + i:06d}" for i in range(300)]
    level2_gen.make_tree(root, codes=codes, dates=(DATE,), n_trades=3000, n_snapshots=1200)
    os.environ["QUELVAN_LEVEL2_PATH"] = str(root)
    anchor = codes[150]

    def ours():
        quelvan.personalized_meeting_features(DATE, anchor, 300, "code")

    def theirs():
        for c in codes:
            pd.read_csv(level2_gen.trade_path(root, c, DATE),
                        usecols=["time", "price", "volume", "turnover", "flag"])
            pd.read_csv(level2_gen.snapshot_path(root, c, DATE),
                        usecols=["time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"])

    o, t = interleave(ours, theirs)
    line("personalized_meeting_features, 300-code universe (3,000 trades, 1,200 snapshots each), 'code'",
         len(codes), o, t, "pandas.read_csv of the needed columns")

    def ours_scored():
        quelvan.personalized_meeting_features(DATE, anchor, 100, "code_ret_corr")

    o = statistics.median(timed(ours_scored) for _ in range(ROUNDS))
    print(f"personalized_meeting_features, 'code_ret_corr' over the 300 codes, universe 100: "
          f"quelvan {o:8.3f} s")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as d:
        bench_observable(pathlib.Path(d) / "obs")
    with tempfile.TemporaryDirectory() as d:
        bench_meeting(pathlib.Path(d) / "meet")
