"""Tail screening, fifth-generation candidate stage: sources read from a columnar factor store give the
results of the fourth generation on the same data read from Parquet; unloadable sources are failures."""
import json
import os
import shutil
import time

import msgpack
import numpy as np
import pandas as pd
import psutil
import pytest

import quelvan as q
from factor_store_fixtures import write_store
from test_tail_screening import DATES, make_run


def store_from_parquet(path, files, names=None):
    """A store holding the Parquet sources' values, one factor per file, in one chunk."""
    frames = [pd.read_parquet(f).set_index("date") for f in files]
    codes = list(frames[0].columns)
    rows = [(int(d), c, [float(fr.at[d, c]) for fr in frames]) for d in frames[0].index for c in codes]
    return write_store(str(path), names or [f"f{i}" for i in range(len(files))], [rows])


def cache_contents(cache):
    """Everything a run leaves that does not depend on the order in which sources finished."""
    out = {}
    for name in sorted(os.listdir(os.path.join(cache, "task_results"))):
        out[name] = msgpack.unpackb(open(os.path.join(cache, "task_results", name), "rb").read())
    for name in sorted(os.listdir(os.path.join(cache, "metrics"))):
        out[name] = sorted(json.dumps(r) for r in json.load(open(os.path.join(cache, "metrics", name))))
    for name in sorted(os.listdir(os.path.join(cache, "ic_ts"))):
        path = os.path.join(cache, "ic_ts", name)
        out[name] = json.load(open(path)) if name.endswith(".json") else np.load(path).tolist()
    log = open(os.path.join(cache, "logs", "completed_sources.txt")).read().split()
    out["completed"] = sorted(log)
    return out


def same(a, b):
    return json.dumps(a, sort_keys=True, default=str) == json.dumps(b, sort_keys=True, default=str)


@pytest.fixture
def runs(tmp_path):
    args = make_run(tmp_path, n_sources=3)
    store = store_from_parquet(tmp_path / "store", args["factor_paths"])
    v4 = q.tail_v4_run_candidates(**{**args, "cache_root": str(tmp_path / "c4")})
    return args, store, v4, cache_contents(str(tmp_path / "c4"))


def test_store_columns_give_the_fourth_generations_results(tmp_path, runs, capfd):
    args, store, v4, want = runs
    paths = [f"{store}::0", f"{store}/factors.colblk::1", f"{store}::+02"]
    res = q.tail_v5_run_candidates(**{**args, "factor_paths": paths, "cache_root": str(tmp_path / "c5")})
    assert res == v4 and res["processed_sources"] == 3
    assert same(cache_contents(str(tmp_path / "c5")), want)
    assert "Tail V4 进度 3/3 (100.0%)" in capfd.readouterr().out
    # Without "::" the fifth generation runs as the fourth does.
    direct = q.tail_v5_run_candidates(**{**args, "cache_root": str(tmp_path / "c5d")})
    assert direct == v4 and same(cache_contents(str(tmp_path / "c5d")), want)
    # A store-mode call with every source restored still ends normally.
    again = q.tail_v5_run_candidates(**{**args, "factor_paths": paths, "cache_root": str(tmp_path / "c5")})
    assert again["restored_sources"] == 3 and again["processed_sources"] == 0


def test_each_column_is_read_from_its_own_store_and_parquet_sources_mix_in(tmp_path, runs):
    args, store, v4, want = runs
    # Two stores holding different sources at column 0, and a Parquet source in the same call.
    s1 = store_from_parquet(tmp_path / "s1", args["factor_paths"][1:2])
    paths = [f"{store}::0", f"{s1}::0", args["factor_paths"][2]]
    res = q.tail_v5_run_candidates(**{**args, "factor_paths": paths, "cache_root": str(tmp_path / "c5"),
                                      "n_jobs": 201})  # eight loaders
    assert res == v4 and same(cache_contents(str(tmp_path / "c5")), want)


@pytest.mark.parametrize("column, message", [
    ("", "因子存储列号无效 \"\""),
    ("-1", "因子存储列号无效 \"-1\""),
    ("1::2", "因子存储列号无效 \"1::2\""),
    ("18446744073709551616", "因子存储列号无效"),
    ("3", "因子存储列号 3 超出因子数 3"),
])
def test_unloadable_store_sources_are_failures(tmp_path, runs, column, message):
    args, store, _, _ = runs
    paths = [f"{store}::0", f"{store}::1", f"{store}::{column}"]
    with pytest.raises(RuntimeError, match="^处理因子 src2 失败: " + message):
        q.tail_v5_run_candidates(**{**args, "factor_paths": paths, "cache_root": str(tmp_path / "c5")})
    # A later call queues the source again: nothing of it was cached.
    assert not os.path.exists(os.path.join(tmp_path, "c5", "task_results", "src2.msgpack"))


def test_a_store_that_cannot_be_opened_fails_each_of_its_sources(tmp_path, runs):
    args, store, _, _ = runs
    broken = tmp_path / "broken"
    shutil.copytree(store, broken)
    with open(broken / "factors.colblk", "r+b") as f:
        f.write(b"NOTASTOR")
    for bad in [str(tmp_path / "missing"), str(broken)]:
        paths = [f"{bad}::0", f"{bad}::1", f"{bad}::2"]
        with pytest.raises(RuntimeError, match=f'^处理因子 src[012] 失败: 打开因子存储失败 "{bad}": '):
            q.tail_v5_run_candidates(**{**args, "factor_paths": paths, "cache_root": str(tmp_path / "c5")})


@pytest.mark.parametrize("fn, store_mode", [(q.tail_v4_run_candidates, False), (q.tail_v5_run_candidates, False),
                                             (q.tail_v5_run_candidates, True)])
def test_a_failing_run_leaves_no_thread_running(tmp_path, fn, store_mode):
    args = make_run(tmp_path, n_sources=10, low_cover=False)
    store = store_from_parquet(tmp_path / "store", args["factor_paths"])
    paths = [f"{store}::{i}" for i in range(10)] if store_mode else list(args["factor_paths"])
    # A whole run first: the shared pool and the Parquet library's threads exist by now.
    fn(**{**args, "factor_paths": paths, "n_jobs": 4, "cache_root": str(tmp_path / "w")})
    me = psutil.Process()
    before = {t.id for t in me.threads()}
    bad = f"{store}::99" if store_mode else str(tmp_path / "missing.parquet")
    with pytest.raises(RuntimeError, match="处理因子 src0 失败"):
        fn(**{**args, "factor_paths": [bad] + paths[1:], "n_jobs": 4, "cache_root": str(tmp_path / "c")})
    # Threads that appeared during the call and are still there must be the shared pools' (which stay);
    # a worker still finishing a source after the call returned would be gone a moment later.
    new = {t.id for t in me.threads()} - before
    time.sleep(1.0)
    assert new <= {t.id for t in me.threads()}
    assert len(new) <= 2


def test_argument_errors_match_the_fourth_generation(tmp_path):
    args = make_run(tmp_path, n_sources=1)
    for change, exc, msg in [(dict(n_jobs=0), ValueError, "n_jobs 必须大于 0"),
                             (dict(factor_names=[]), ValueError, "长度必须一致"),
                             (dict(ic_more_important_gap1=None), ValueError, "必须同时有值或同时为 None"),
                             (dict(fold=None), TypeError, "fold")]:
        with pytest.raises(exc, match=msg):
            q.tail_v5_run_candidates(**{**args, **change})
    assert not os.path.exists(args["cache_root"])
