"""run_factor_pipeline: both modes over a generated level-2 tree, the worker protocol's failure paths
with a scripted stand-in worker, resume in both sinks, Ctrl-C, failure reports and the entry's argument
handling."""
import json
import math
import os
import pathlib
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import psutil
import pytest

import quelvan as qv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import level2_gen  # noqa: E402

DAYS = [20240102, 20240103, 20240104]
CODES = ("000001", "600000")
FAKE = pathlib.Path(__file__).with_name("factor_worker_fake.py")
REAL_WORKER = pathlib.Path(qv.__file__).with_name("quelvan_worker")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return level2_gen.make_tree(tmp_path_factory.mktemp("l2"), codes=CODES, dates=DAYS)


@pytest.fixture
def level2(tree, monkeypatch):
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tree.root))
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(REAL_WORKER))
    return tree


@pytest.fixture
def fake_worker(tmp_path, monkeypatch):
    """Points the pipeline at the scripted worker; returns a function that sets its behaviour."""
    script = tmp_path / "fake_worker"
    script.write_text(f"#!{sys.executable}\n" + FAKE.read_text())
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(script))
    monkeypatch.setenv("QUELVAN_WORKER_TIMEOUT", "20")
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(tmp_path))  # the stand-in reads no data, but the root must exist
    return lambda mode: monkeypatch.setenv("FAKE_MODE", mode)


def all_tasks():
    return [[d, c] for d in DAYS for c in CODES]


def rows_by_task(path):
    """{(date, code): factor values} of a backup file (the query gives codes as numbers)."""
    out = {}
    for r in np.asarray(qv.query_backup(str(path))):
        out[(int(r[0]), f"{int(r[1]):06d}")] = np.asarray(r[3:], dtype=np.float64)
    return out


def same(a, b):
    return a.shape == b.shape and np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(a[~np.isnan(a)],
                                                                                          b[~np.isnan(b)])


@pytest.mark.parametrize("pipeline,L", [("order_pair_hm90", 3740), ("observable_order", 61344)])
def test_thread_and_worker_processes_give_the_same_rows(level2, tmp_path, pipeline, L, capfd):
    assert REAL_WORKER.exists() and os.access(REAL_WORKER, os.X_OK)
    got = {}
    for mode in ("thread", "multiprocess"):
        path = tmp_path / f"{mode}.bin"
        qv.run_factor_pipeline(pipeline, all_tasks(), 2, str(path), L, DAYS, mode=mode)
        got[mode] = rows_by_task(path)
    out, err = capfd.readouterr()
    assert "回退" not in out
    if pipeline == "order_pair_hm90":
        # The first trading day has no previous day: both modes report those two tasks as failed.
        assert "⚠️ 完成 6/6 任务（其中 2 个失败）" in out and "⚠️ [多进程] 完成 6 任务（其中 2 个失败）" in out
        assert err.count("⚠️ 2 个任务失败") == 2 and "[20240102,000001] 交易日历中没有 20240102 之前的交易日" in err
    else:
        assert "✅ [多进程] 完成 6 任务" in out and "✅ 完成 6/6 任务" in out and "失败" not in err
    assert set(got["thread"]) == {(d, c) for d, c in all_tasks()}
    for key, values in got["thread"].items():
        assert same(values, got["multiprocess"][key]), key
    # Something was computed: not every row is missing.
    assert any(np.isfinite(v).any() for v in got["thread"].values())
    if pipeline == "order_pair_hm90":
        # The first trading day has no previous day: all NaN; later days have both halves.
        assert all(np.isnan(got["thread"][(DAYS[0], c)]).all() for c in CODES)


def test_observable_order_rows_are_cut_and_padded_to_L(level2, tmp_path):
    full, short, long_ = tmp_path / "full.bin", tmp_path / "short.bin", tmp_path / "long.bin"
    task = [[DAYS[1], CODES[0]]]
    for path, L in ((full, 61344), (short, 100), (long_, 70000)):
        qv.run_factor_pipeline("observable_order", task, 1, str(path), L, DAYS, mode="thread")
    f, s, l = (rows_by_task(p)[(DAYS[1], CODES[0])] for p in (full, short, long_))
    assert same(s, f[:100]) and same(l[:61344], f) and np.isnan(l[61344:]).all() and len(l) == 70000


def test_missing_files_and_days_without_order_pairs_give_rows_of_nan(level2, tmp_path):
    for d in DAYS[:2]:  # a stock-day with a trade file but no trades: no order pairs on either side
        level2_gen.write_csv(level2_gen.trade_path(level2.root, "000777", d), level2_gen.TRADE_HEADER, [])
    path = tmp_path / "b.bin"
    tasks = [[DAYS[1], "300999"], [DAYS[0], CODES[0]], [20231229, CODES[0]], [DAYS[1], "000777"]]
    # L = 9: the two NaN halves of 4 values are sized to 9, never left short (zeros would pad them in the file).
    qv.run_factor_pipeline("order_pair_hm90", tasks, 2, str(path), 9, DAYS, mode="thread")
    rows = rows_by_task(path)
    assert len(rows) == 4 and all(len(v) == 9 and np.isnan(v).all() for v in rows.values())


def test_resume_skips_what_the_backup_file_holds(level2, tmp_path, capfd):
    path = tmp_path / "b.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:4], 2, str(path), 16, DAYS, mode="thread")
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(path), 16, DAYS, mode="multiprocess",
                           update_mode=True)
    out = capfd.readouterr().out
    assert "📋 待处理任务: 2, n_jobs=2" in out
    assert len(rows_by_task(path)) == 6
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(path), 16, DAYS, update_mode=True,
                           export_names=["f0"], export_dir=str(tmp_path / "never"))
    # The first day's two tasks failed (no previous trading day): every task has a row, but the run
    # does not claim they are all done.
    out, err = capfd.readouterr()
    assert out == "" and not (tmp_path / "never").exists()
    assert "⚠️ 所有任务都已有结果行，但其中 2 个任务的结果全为 NaN（此前失败或没有数据）: [20240102,000001] [20240102,600000]" in err
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[2:], 2, str(path), 16, DAYS, update_mode=True)
    assert capfd.readouterr() == ("✅ 所有任务都已完成\n", "")


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
def test_store_runs_fill_and_project_the_shards_and_resume_reads_them(level2, tmp_path, mode, capfd):
    store = tmp_path / "store"
    backup = tmp_path / "b.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 3, str(backup), 4, DAYS, mode=mode,
                           store_dir=str(store), export_names=["factor_0"], export_dir=str(tmp_path / "exp"))
    infos = [qv.factor_store_v5_info(str(store / f"shard_{i}")) for i in range(8)]
    assert sum(i["record_count"] for i in infos) == 6
    assert all(i["factor_names"] == ["factor_0", "factor_1", "factor_2", "factor_3"] for i in infos)
    # Rows go to shard date % 8; the stores are projected and nothing is exported.
    assert {i for i, info in enumerate(infos) if info["record_count"]} == {d % 8 for d in DAYS}
    assert all(info["is_projected"] for info in infos if info["record_count"])
    assert not (tmp_path / "exp").exists() and not backup.exists()
    capfd.readouterr()
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 3, str(backup), 4, DAYS, mode=mode,
                           store_dir=str(store), update_mode=True)
    out, err = capfd.readouterr()
    assert out == "" and "其中 2 个任务的结果全为 NaN（此前失败或没有数据）: [20240102,000001] [20240102,600000]" in err
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[2:], 3, str(backup), 4, DAYS, mode=mode,
                           store_dir=str(store), update_mode=True)
    assert capfd.readouterr() == ("✅ 所有任务都已完成\n", "")
    # A projected store takes no more rows: the run is refused before anything is computed.
    with pytest.raises(OSError, match="^存储已投影"):
        qv.run_factor_pipeline("order_pair_hm90", all_tasks() + [[20240105, "000001"]], 3, str(backup), 4, DAYS,
                               mode=mode, store_dir=str(store), update_mode=True)
    assert "📋" not in capfd.readouterr().out


def test_a_hundred_tasks_over_four_workers_give_a_hundred_rows(fake_worker, tmp_path, capfd):
    fake_worker("ok")
    path = tmp_path / "b.bin"
    tasks = [[20240101 + i % 28, f"{i:06d}"] for i in range(100)]
    qv.run_factor_pipeline("order_pair_hm90", tasks, 4, str(path), 3, DAYS, backup_batch_size=7)
    rows = rows_by_task(path)
    assert len(rows) == 100
    for (d, c), v in rows.items():
        assert list(v) == [d % 1000, 6.0, 1.5]
    assert "✅ [多进程] 完成 100 任务" in capfd.readouterr().out


def children():
    return {p.pid for p in psutil.Process().children(recursive=True)}


@pytest.mark.parametrize("mode,message", [
    ("error", "计算错误 [20240102,000001]: boom"),
    ("die:600000", "IPC 错误，重启中..."),
    ("ready", "IPC 错误，重启中..."),
    ("mismatch", "IPC 错误，重启中..."),
    ("huge", "IPC 错误，重启中..."),
])
def test_failed_tasks_get_a_row_of_nan_and_the_run_goes_on(fake_worker, tmp_path, capfd, mode, message):
    fake_worker(mode)
    before = children()
    path = tmp_path / "b.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(path), 5, DAYS, bind_cores=False)
    rows = rows_by_task(path)
    assert set(rows) == {(d, c) for d, c in all_tasks()}
    failed = {k for k in rows if mode != "die:600000" or k[1] == "600000"}
    for key, v in rows.items():
        if key in failed:
            assert len(v) == 5 and np.isnan(v).all(), (key, v)  # never NaN then zeros
        else:
            assert list(v[:3]) == [key[0] % 1000, 6.0, 1.5] and np.isnan(v[3:]).all()
    assert message in capfd.readouterr().err
    assert children() <= before  # killed and finished workers are reaped


def test_a_silent_worker_is_replaced_after_the_time_limit(fake_worker, tmp_path, monkeypatch, capfd):
    fake_worker("silent")
    monkeypatch.setenv("QUELVAN_WORKER_TIMEOUT", "0.5")
    path = tmp_path / "b.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:2], 2, str(path), 2, DAYS)
    assert all(np.isnan(v).all() for v in rows_by_task(path).values()) and len(rows_by_task(path)) == 2
    assert "未应答，重启中" in capfd.readouterr().err


@pytest.mark.parametrize("kind", ["no_ready", "not_a_program"])
def test_a_worker_that_cannot_start_ends_the_run_with_an_error(fake_worker, tmp_path, monkeypatch, kind, capfd):
    fake_worker(kind)
    monkeypatch.setenv("QUELVAN_WORKER_TIMEOUT", "2")
    if kind == "not_a_program":
        bogus = tmp_path / "bogus_worker"
        bogus.write_bytes(b"\x00\x01\x02 not an executable format")
        bogus.chmod(0o755)
        monkeypatch.setenv("QUELVAN_WORKER_BIN", str(bogus))
    path = tmp_path / "b.bin"
    with pytest.raises(OSError, match="quelvan_worker"):
        qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:2], 1, str(path), 2, DAYS)
    if kind == "not_a_program":
        assert "⚠️ worker0 spawn 失败: " in capfd.readouterr().err


def test_a_path_that_is_not_an_executable_file_is_not_a_worker(level2, tmp_path, monkeypatch, capfd):
    plain = tmp_path / "quelvan_worker"
    plain.write_text("#!/bin/sh\n")
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(plain))  # not executable: the module's own is found
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:1], 1, str(tmp_path / "a.bin"), 2, DAYS)
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(tmp_path))  # a directory
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:1], 1, str(tmp_path / "b.bin"), 2, DAYS)
    assert "回退" not in capfd.readouterr().out


def test_worker_core_indices_follow_the_allowed_cpus(fake_worker, tmp_path):
    n_cpu = len(os.sched_getaffinity(0))
    for bind, n_jobs in ((True, 6), (False, 2)):
        log = tmp_path / f"env_{bind}.txt"
        fake_worker(f"env:{log}")
        qv.run_factor_pipeline("order_pair_hm90", all_tasks(), n_jobs, str(tmp_path / f"{bind}.bin"), 3, DAYS,
                               bind_cores=bind)
        seen = sorted(log.read_text().split())
        assert seen == (sorted(str(i % n_cpu) for i in range(6)) if bind else ["-", "-"])


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
def test_a_failing_append_stops_the_run_with_an_error(level2, fake_worker, tmp_path, mode):
    fake_worker("ok")
    path = tmp_path / "b.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:1], 1, str(path), 3, DAYS, mode="thread")
    # The file holds 3 factors per row: every append of 4-value rows fails, and is never dropped silently.
    with pytest.raises(OSError, match="写入结果失败: .*Factor count mismatch"):
        qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(path), 4, DAYS, mode=mode,
                               backup_batch_size=2)
    assert len(rows_by_task(path)) == 1


def test_thread_mode_without_a_worker_and_the_export(level2, tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(tmp_path / "missing"))
    monkeypatch.setattr(qv, "__file__", qv.__file__)  # nothing else changes where the module's own is looked for
    path = tmp_path / "backup_x.bin"
    qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(path), 3, DAYS, mode="threads",
                           export_names=["a", "b"], export_dir=str(tmp_path / "exp"), export_n_jobs=2,
                           backup_batch_size=0)
    out = capfd.readouterr().out
    assert "回退" not in out and "⚠️ 完成 6/6 任务（其中 2 个失败）" in out
    assert sorted(p.name for p in (tmp_path / "exp").iterdir()) == ["a.parquet", "b.parquet"]
    rows = np.asarray(qv.query_backup(str(path)))
    assert (rows[:, 2].astype(np.int64) == 0).all()  # rows computed in this process carry timestamp 0


def test_export_directory_defaults_to_the_site_root_and_the_backup_name(level2, tmp_path, monkeypatch):
    root = tmp_path / "root"
    monkeypatch.setenv("QUELVAN_FACTOR_DATA_ROOT", str(root) + "/")
    for name, sub in (("backup_hm90.bin", "hm90"), ("results.bin", "factors")):
        qv.run_factor_pipeline("order_pair_hm90", all_tasks()[:2], 1, str(tmp_path / name), 2, DAYS,
                               mode="thread", export_names=["f0"])
        assert (root / sub / "f0.parquet").exists()


@pytest.mark.parametrize("kwargs,exc,match", [
    (dict(tasks=[(20240102, "000001")]), TypeError, "list"),
    (dict(tasks=((20240102, "000001"),)), TypeError, "list"),
    (dict(tasks=[[20240102, "000001", 1]]), ValueError, "每个任务应为 \\[date, code\\]"),
    (dict(tasks=[["20240102", "000001"]]), TypeError, "argument 'tasks'"),
    (dict(pipeline="Observable_Order"), ValueError,
     '未知流水线: Observable_Order（支持: \\["order_pair_hm90", "observable_order"\\]）'),
    (dict(params={"q": "high"}), TypeError, "params"),
    (dict(params={"drop_min": -1}), OverflowError, "^can't convert negative int to unsigned$"),
    (dict(bind_cores=None), TypeError, "bind_cores"),
    (dict(export_n_jobs=None), TypeError, "export_n_jobs"),
    (dict(progress_log=1), TypeError, "progress_log"),
    (dict(trading_days="20240102"), TypeError, "trading_days"),
    (dict(n_jobs=0), ValueError, "n_jobs"),
])
def test_argument_errors(level2, tmp_path, kwargs, exc, match):
    call = dict(pipeline="observable_order", tasks=all_tasks()[:1], n_jobs=1, backup_file=str(tmp_path / "b.bin"),
                expected_result_length=3, trading_days=DAYS, mode="thread")
    call.update(kwargs)
    with pytest.raises(exc, match=match):
        qv.run_factor_pipeline(**call)
    assert not (tmp_path / "b.bin").exists()


@pytest.mark.parametrize("kwargs", [
    dict(params={"q": None, "tolerance_v1": "ignored for this pipeline"}),
    dict(params=["not", "a", "dict"]),
    dict(progress_log=None, backup_batch_size=None, update_mode=None),
    dict(progress_log=False),
])
def test_accepted_argument_forms(level2, tmp_path, kwargs, capfd):
    qv.run_factor_pipeline("observable_order", [], 0, str(tmp_path / "b.bin"), 3, DAYS, **kwargs)
    assert capfd.readouterr().out == "✅ 所有任务都已完成\n"


# ---------------------------------------------------------------- Ctrl-C, failures and the data root

SLOW_DAYS = [20240102, 20240103]
SLOW_CODES = [f"{i:06d}" for i in range(1, 41)]

CHILD = r"""
import json, sys
import quelvan as qv
kw = json.loads(sys.argv[1])
try:
    qv.run_factor_pipeline(**kw)
except KeyboardInterrupt:
    sys.exit(42)
"""


@pytest.fixture(scope="module")
def slow_tree(tmp_path_factory):
    """40 codes whose second day takes about 0.1 s per order-pair task: one generated stock-day pair, copied."""
    root = tmp_path_factory.mktemp("slow_l2")
    level2_gen.make_tree(root, codes=("000001",), dates=SLOW_DAYS, n_trades=3000)
    for d in SLOW_DAYS:
        src = level2_gen.trade_path(root, "000001", d).read_bytes()
        for c in SLOW_CODES[1:]:
            level2_gen.trade_path(root, c, d).write_bytes(src)
    return root


def stored_rows(backup, store):
    """Rows the sink holds now (the writer may be half-way through an append: then it is asked again)."""
    try:
        if store is None:
            return len(np.asarray(qv.query_backup(str(backup)))) if backup.exists() else 0
        return sum(qv.factor_store_v5_info(str(store / f"shard_{i}"))["record_count"] for i in range(8))
    except Exception:
        return 0


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
@pytest.mark.parametrize("sink", ["file", "store"])
def test_ctrl_c_stops_the_run_keeps_its_rows_and_the_same_call_completes_the_rest(
        slow_tree, tmp_path, monkeypatch, capfd, mode, sink):
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(slow_tree))
    monkeypatch.setenv("QUELVAN_WORKER_BIN", str(REAL_WORKER))
    backup, store = tmp_path / "b.bin", (tmp_path / "store" if sink == "store" else None)
    tasks = [[SLOW_DAYS[1], c] for c in SLOW_CODES]
    call = dict(pipeline="order_pair_hm90", tasks=tasks, n_jobs=2, backup_file=str(backup),
                expected_result_length=8, trading_days=SLOW_DAYS, mode=mode, update_mode=True,
                backup_batch_size=2, bind_cores=False)
    if store:
        call["store_dir"] = str(store)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(call)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while stored_rows(backup, store) < 4:
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.02)
        workers = psutil.Process(proc.pid).children(recursive=True)
        sent = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 42, (out, err)
    assert took < 10, took
    assert "⛔ 运行被中断：已收到的结果已写入备份文件，再次运行同样的调用即可续算" in err
    assert "✅" not in out and "失败" not in err
    assert not [p for p in workers if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]
    stored = stored_rows(backup, store)
    assert 4 <= stored < len(tasks)
    if store:  # left open for the rest, not projected
        assert not any(qv.factor_store_v5_info(str(store / f"shard_{i}"))["is_projected"] for i in range(8))

    capfd.readouterr()
    qv.run_factor_pipeline(**call)
    assert f"📋 待处理任务: {len(tasks) - stored}, n_jobs=2" in capfd.readouterr().out
    if store:
        assert stored_rows(backup, store) == len(tasks)
    else:
        rows = np.asarray(qv.query_backup(str(backup)))
        assert len(rows) == len(tasks) and {f"{int(c):06d}" for c in rows[:, 1]} == set(SLOW_CODES)
        assert np.isfinite(rows[:, 3:]).any(axis=1).all()  # every row computed, none left as a NaN stand-in


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
def test_failed_tasks_are_counted_quoted_and_not_called_a_success(level2, tmp_path, capfd, mode):
    tasks = [[DAYS[1], "300999"], [DAYS[1], CODES[0]], [DAYS[2], "300998"], [DAYS[0], CODES[1]]]
    qv.run_factor_pipeline("order_pair_hm90", tasks, 2, str(tmp_path / "b.bin"), 8, DAYS, mode=mode)
    out, err = capfd.readouterr()
    assert "✅" not in out and "（其中 3 个失败）" in out
    line = next(l for l in err.splitlines() if l.startswith("⚠️ 3 个任务失败"))
    assert "[20240103,300999]" in line and "[20240104,300998]" in line and "新的 backup_file" in line
    assert "[20240102,600000] 交易日历中没有 20240102 之前的交易日" in line


@pytest.mark.parametrize("mode", ["thread", "multiprocess"])
def test_a_missing_data_root_is_refused_before_any_task_runs(level2, tmp_path, monkeypatch, capfd, mode):
    missing = tmp_path / "no_such_root"
    monkeypatch.setenv("QUELVAN_LEVEL2_PATH", str(missing))
    with pytest.raises(FileNotFoundError, match=f"{missing}.*QUELVAN_LEVEL2_PATH"):
        qv.run_factor_pipeline("order_pair_hm90", all_tasks(), 2, str(tmp_path / "b.bin"), 8, DAYS, mode=mode)
    assert "📋" not in capfd.readouterr().out and not (tmp_path / "b.bin").exists()
