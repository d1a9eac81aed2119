"""run_pools_queue on small real runs with real child interpreters."""
import json
import math
import os
import pathlib
import sys
import threading
import time

import numpy as np
import psutil
import pytest

import quelvan

def processes_mentioning(text):
    """Live processes whose command line names `text` (a child's script path holds its TMPDIR)."""
    found = []
    for p in psutil.process_iter(["cmdline"]):
        try:
            if any(text in part for part in (p.info["cmdline"] or [])):
                found.append(p)
        except psutil.Error:
            pass
    return found


@pytest.fixture(autouse=True)
def runner_env(monkeypatch, tmp_path_factory):
    """Children run this interpreter and write their scripts to a TMPDIR of the test's own; afterwards
    no child process is left (also none orphaned) and the TMPDIR is empty."""
    monkeypatch.setenv("PYTHON_INTERPRETER", sys.executable)
    scripts = tmp_path_factory.mktemp("scripts")
    monkeypatch.setenv("TMPDIR", str(scripts))
    yield scripts
    me = psutil.Process()
    assert me.children(recursive=True) == []  # not even a zombie: every child was reaped
    assert processes_mentioning(str(scripts)) == []
    assert list(scripts.iterdir()) == []


def run(fn, tasks, backup, n=3, **kw):
    return quelvan.run_pools_queue(fn, tasks, 4, str(backup), n, **kw)


def three_values(date, code):
    return [date % 100, float(code), 0.5]


def tasks_grid(dates, codes):
    return [[d, c] for d in dates for c in codes]


DATES = [20240102, 20240103, 20240104, 20240105]
CODES = [f"{i:06d}" for i in range(1, 51)]


def expected_rows(tasks):
    return {(d, float(c)): [d % 100, float(c), 0.5] for d, c in tasks}


def as_rows(matrix):
    return {(int(r[0]), r[1]): list(r[3:]) for r in matrix}


def test_two_hundred_tasks_then_full_resumption(tmp_path):
    tasks = tasks_grid(DATES, CODES)
    backup = tmp_path / "b.bin"
    first = run(three_values, tasks, backup, backup_batch_size=64)
    assert first.shape == (200, 6)
    assert as_rows(first) == expected_rows(tasks)
    # timestamps are milliseconds of the run
    now_ms = time.time() * 1000
    assert np.all(np.abs(first[:, 2] - now_ms) < 600_000)
    mtime = backup.stat().st_mtime_ns
    second = run(three_values, tasks, backup, backup_batch_size=64)
    assert backup.stat().st_mtime_ns == mtime  # nothing ran, nothing was written
    np.testing.assert_array_equal(np.sort(second, axis=0), np.sort(first, axis=0))


def test_partial_resumption_runs_only_missing_pairs(tmp_path):
    backup = tmp_path / "b.bin"
    done = tasks_grid(DATES[:2], CODES[:5])
    run(three_values, done, backup)
    everything = tasks_grid(DATES[:2], CODES[:10])
    out = run(three_values, everything, backup)
    assert out.shape == (20, 6)
    assert as_rows(out) == expected_rows(everything)
    # the first run's rows keep their timestamps: they were not computed again
    ts = {(int(r[0]), r[1]): r[2] for r in out}
    firsts = [ts[(d, float(c))] for d, c in done]
    seconds = [ts[(d, float(c))] for d, c in everything if [d, c] not in done]
    assert max(firsts) <= min(seconds)


def test_update_mode_limits_resumption_and_results(tmp_path, capfd):
    backup = tmp_path / "b.bin"
    run(three_values, tasks_grid(DATES, CODES[:3]), backup)
    capfd.readouterr()
    asked = tasks_grid(DATES[:1], CODES[:2])
    out = run(three_values, asked, backup, update_mode=True)
    text = capfd.readouterr().out
    assert "所有任务都已完成，从备份文件读取结果" in text
    assert "使用过滤模式读取 1 个日期和 2 个代码" in text
    assert as_rows(out) == expected_rows(asked)
    # without update_mode every stored row comes back
    assert run(three_values, asked, backup).shape == (12, 6)
    # a new code in update mode counts only the task dates as finished
    more = tasks_grid(DATES[:1], CODES[:4])
    capfd.readouterr()
    out = run(three_values, more, backup, update_mode=True)
    assert "传入任务数: 4, 待处理: 1, 已完成: 3" in capfd.readouterr().out
    assert as_rows(out) == expected_rows(more)


def test_finished_path_without_results_and_empty_args(tmp_path, capfd):
    backup = tmp_path / "b.bin"
    assert run(three_values, [], backup) is None  # no file yet
    run(three_values, [[20240102, "000001"]], backup)
    capfd.readouterr()
    assert run(three_values, [[20240102, "000001"]], backup, return_results=False) is None
    out = capfd.readouterr().out
    assert "所有任务都已完成，从备份文件读取结果" in out and "所有任务都已完成，不返回结果" in out
    assert "启动" not in out


def failing_and_slow(date, code):
    import time
    if code == "000002":
        raise RuntimeError("boom")
    if code == "000003":
        time.sleep(60)
    if code == "000004":
        return (1.0, 2.0)  # not a list
    if code == "000005":
        return [1, None, float("inf"), "x", 2.5]
    return [1.0, 2.0]


def test_raising_slow_and_odd_results(tmp_path):
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 9)]
    # A child's first task also rebuilds the function, which on a busy machine takes seconds: the limit
    # leaves room for that, and only the task that sleeps comes near it.
    out = run(failing_and_slow, tasks, tmp_path / "b.bin", n=2, task_timeout=20, debug_log=True)
    rows = {r[1]: r[3:] for r in out}
    assert len(rows) == 8
    assert np.isnan(rows[2.0]).all()  # raised
    assert np.isnan(rows[3.0]).all()  # ran past task_timeout
    assert np.isnan(rows[4.0]).all()  # tuple
    # facs are stored with the run's factor count: extra values are cut, missing ones are 0.0
    np.testing.assert_array_equal(rows[5.0][:1], [1.0])
    assert np.isnan(rows[5.0][1])
    for k in (1.0, 6.0, 7.0, 8.0):
        np.testing.assert_array_equal(rows[k], [1.0, 2.0])
    log = (tmp_path / "b.bin.log").read_text()
    assert "Task execution error for 20240102, 000002: boom" in log
    assert "Task timeout for 20240102, 000003 after 20s" in log


def kills_itself_once(date, code):
    import os
    import signal
    marker = os.path.join(os.environ["QV_TEST_DIR"], "killed")
    if code == os.environ["QV_KILL_AT"] and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return [float(code)]


def run_killed_once(tmp_path, monkeypatch, n_tasks, kill_at):
    """Runs n_tasks on one factor; the child running task `kill_at` dies once. Checks every task was answered
    with its own value; returns the debug log."""
    monkeypatch.setenv("QV_TEST_DIR", str(tmp_path))
    monkeypatch.setenv("QV_KILL_AT", kill_at)
    tasks = [[20240102, f"{i:06d}"] for i in range(1, n_tasks + 1)]
    out = run(kills_itself_once, tasks, tmp_path / "b.bin", n=1, debug_log=True)
    assert sorted(out[:, 1]) == list(range(1, n_tasks + 1))
    np.testing.assert_array_equal(out[:, 3], out[:, 1])
    return (tmp_path / "b.bin.log").read_text()


def test_child_killed_during_a_task_has_its_task_answered_later(tmp_path, monkeypatch):
    log = run_killed_once(tmp_path, monkeypatch, 20, "000003")
    assert "读取结果长度失败" in log
    assert "任务重回队列: date=20240102, code=000003" in log


def test_requests_queued_behind_a_lost_task_go_back_uncharged(tmp_path, monkeypatch):
    # Short tasks keep several requests in the child's input; when the child dies, the one it had begun
    # and every one behind it go back to the queue, and each is answered exactly once.
    log = run_killed_once(tmp_path, monkeypatch, 400, "000300")
    assert log.count("任务重回队列") > 1 and log.count("code=000300") == 1
    assert "TASK_ABANDONED" not in log


def always_dies(date, code):
    import os
    import signal
    if code == "000002":
        os.kill(os.getpid(), signal.SIGKILL)
    return [1.0]


def test_task_that_always_kills_its_child_is_stored_as_failed_row(tmp_path):
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 6)]
    out = run(always_dies, tasks, tmp_path / "b.bin", n=1, debug_log=True)
    rows = {r[1]: r[3] for r in out}
    assert len(rows) == 5
    assert math.isnan(rows[2.0]) and rows[1.0] == 1.0
    log = (tmp_path / "b.bin.log").read_text()
    assert log.count("任务重回队列: date=20240102, code=000002") == 2
    assert "TASK_ABANDONED" in log


def lowers_its_memory_limit(date, code):
    import os
    import sys
    import time
    if code == "000001":
        sys.modules["__main__"].health_manager.max_memory_mb = 1  # every interpreter is above 1 MB
        time.sleep(1.2)  # the resident size is read at most once a second
    return [float(os.getpid())]


def test_child_over_its_memory_limit_is_replaced_after_sending_its_reply(tmp_path):
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 5)]
    out = quelvan.run_pools_queue(lowers_its_memory_limit, tasks, 1, str(tmp_path / "b.bin"), 1, debug_log=True)
    pid = {int(r[1]): r[3] for r in out}
    assert sorted(pid) == [1, 2, 3, 4] and not any(math.isnan(v) for v in pid.values())
    assert pid[2] == pid[3] == pid[4] != pid[1]  # the reply of task 1 left with the child that ran it
    log = (tmp_path / "b.bin.log").read_text()
    assert "Worker restart: 内存使用过高" in log and "TASK_ABANDONED" not in log


def stops_itself_once(date, code):
    import os
    import signal
    marker = os.path.join(os.environ["QV_TEST_DIR"], "stopped")
    if code == "000002" and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGSTOP)  # the child can no longer answer, even its own timeout
    return [2.0]


def test_monitor_kills_a_hung_child_and_reports_it(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QV_TEST_DIR", str(tmp_path))
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 5)]
    # A pass every 4 s finds the task past its 3 s well before the 12 s heartbeat limit; other tasks
    # have 3 s each, however loaded the machine.
    out = run(stops_itself_once, tasks, tmp_path / "b.bin", n=1, task_timeout=3, health_check_interval=4)
    assert sorted(out[:, 1]) == [1, 2, 3, 4]
    assert (out[:, 3] == 2.0).all()
    text = capfd.readouterr().out
    assert "任务超时导致: 1" in text and "强制终止次数: 1" in text
    assert "│ 20240102 │ 000002   │" in text and "任务超时" in text
    assert "共 1 个任务因超时被跳过" in text


@pytest.mark.parametrize("runner, expected", [
    ("queue", {(20240102, 1.0): [2.0, 1.0, 0.5], (20240102, 2.0): [2.0, 2.0, 0.5]}),
    ("date_only", {(20240102, 1.0): [2.0, 1.0, 0.5], (20240103, 1.0): [3.0, 1.0, 0.5]}),
])
def test_slow_interpreter_start_is_not_counted_against_tasks(tmp_path, monkeypatch, runner, expected):
    # The children start after 4 s, past the 2 s task limit and the 3 s heartbeat limit: neither clock
    # runs before a child says it is ready.
    slow = _shell(tmp_path / "slow_python", f'sleep 4\nexec "{sys.executable}" "$@"')
    monkeypatch.setenv("PYTHON_INTERPRETER", str(slow))
    backup = tmp_path / "b.bin"
    kw = dict(task_timeout=2, health_check_interval=1)
    if runner == "queue":
        quelvan.run_pools_queue(three_values, [[20240102, "000001"], [20240102, "000002"]], 2, str(backup), 3, **kw)
    else:
        quelvan.run_pools_queue_date_only(per_date_two_codes, [20240102, 20240103], 2, str(backup), 3, **kw)
    assert as_rows(quelvan.run_pools_queue(three_values, [], 1, str(backup), 3)) == expected


def per_date_two_codes(date):
    import pandas as pd
    return [pd.Series([float(date % 100)], index=["000001"]), pd.Series([1.0], index=["000001"]),
            pd.Series([0.5], index=["000001"])]


def test_protocol_survives_user_output(tmp_path):
    def noisy(date, code):
        import os
        import sys
        print("hello from the task " * 50)
        sys.stdout.write("\x00\x00\x00\x10garbage")
        os.write(1, b"\xff\xff\xff\x7f raw bytes on fd 1\n")
        return [1.0, float(code)]

    tasks = [[20240102, f"{i:06d}"] for i in range(1, 11)]
    out = run(noisy, tasks, tmp_path / "b.bin", n=2, debug_log=True)
    assert out.shape == (10, 5)
    np.testing.assert_array_equal(out[:, 4], out[:, 1])
    assert "hello from the task" in (tmp_path / "b.bin.log").read_text()


def test_source_text_dedented_is_the_fallback_when_cloudpickle_fails(tmp_path):
    lock = threading.Lock()
    if True:
        def inner(date, code):
            if date < 0:
                lock.acquire()  # never runs; the lock it holds makes the function unpicklable
            return [3.0]

        out = run(inner, [[20240102, "000001"]], tmp_path / "b.bin", n=1)
    assert out[0, 3] == 3.0


def script_facts(date, code):
    import os
    import sys
    path = sys.argv[0]
    name = os.path.basename(path)
    return [float(os.path.exists(path)), float(name == "persistent_worker_0.py"),
            float(os.path.dirname(path) == os.environ["TMPDIR"]), float(os.getpgrp() == os.getpid())]


def test_scripts_live_in_tmpdir_under_unpredictable_names_and_go_once_read(tmp_path, runner_env):
    out = run(script_facts, [[20240102, "000001"]], tmp_path / "b.bin", n=4)
    assert out[0, 3] == 0.0  # the child removed its script as soon as it had read it
    assert out[0, 4] == 0.0
    assert out[0, 5] == 1.0
    assert out[0, 6] == 1.0  # a process group of its own: a terminal's Ctrl-C reaches only the host


def sleepy(date, code):
    import time
    time.sleep(0.05)
    return [1.0]


@pytest.mark.parametrize("start, wanted, expect", [
    (1, 3, ["n_jobs调整: 1 -> 3", "[Worker 1] INFO  [PROCESS_START]", "[Worker 2] INFO  [PROCESS_START]"]),
    (3, 1, ["n_jobs调整: 3 -> 1", "n_jobs下调，Worker #1 退出", "n_jobs下调，Worker #2 退出"]),
])
def test_control_file_changes_the_worker_count(tmp_path, start, wanted, expect):
    backup = tmp_path / "b.bin"
    (tmp_path / "b.bin.control").write_text(json.dumps({"n_jobs": wanted, "other": 1}))
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 61)]
    out = quelvan.run_pools_queue(sleepy, tasks, start, str(backup), 1, dynamic_njobs=True, debug_log=True)
    assert out.shape == (60, 4)
    log = (tmp_path / "b.bin.log").read_text()
    for line in expect:
        assert line in log


def slow_three_values(date, code):
    import time
    time.sleep(0.02)  # keeps tasks in flight while the collector writes batches, whatever the core count
    return [date % 100, float(code), 0.5]


def test_restart_interval_restarts_children(tmp_path):
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 41)]
    out = run(slow_three_values, tasks, tmp_path / "b.bin", n=3, restart_interval=1, backup_batch_size=10,
              debug_log=True)
    assert out.shape == (40, 6)
    log = (tmp_path / "b.bin.log").read_text()
    assert "Worker检测到重启信号，正在重启" in log
    assert log.count("Python进程启动成功") > 4


def test_debug_log_and_progress_log(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("log.bin").write_text("the user's own file")
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 11)]
    run(three_values, tasks, "backup.bin", backup_batch_size=4, debug_log=True, progress_log=True)
    assert pathlib.Path("log.bin").read_text() == "the user's own file"
    log = pathlib.Path("backup.bin.log").read_text().splitlines()
    assert log[0].endswith("]  INFO  [INIT] 启动run_pools_queue, n_jobs=4, debug_log=true")
    lines = [json.loads(x) for x in pathlib.Path("backup.bin.progress.jsonl").read_text().splitlines()]
    assert [x.get("status") for x in lines] == ["started", None, None, "completed"]
    assert lines[0]["total_batches"] == 3 and lines[0]["total_tasks"] == 10
    assert [x["batch"] for x in lines[1:3]] == [1, 2]
    assert lines[-1]["total_batches_done"] == 3 and lines[-1]["total_collected"] == 10
    raw = pathlib.Path("backup.bin.progress.jsonl").read_text().splitlines()[0]
    assert raw.startswith('{"backup_batch_size":4,"run_id":"')


def test_a_finished_run_returns_promptly(tmp_path):
    # The monitor sleeps a 300-second interval; the end of the run wakes it.
    start = time.monotonic()
    run(three_values, [[20240102, "000001"]], tmp_path / "b.bin", health_check_interval=300, dynamic_njobs=True)
    assert time.monotonic() - start < 20


def spoils_the_backup_header(date, code):
    import os
    import struct
    with open(os.environ["QV_BACKUP"], "r+b") as f:  # another factor count, as if another run wrote it
        f.seek(24)
        f.write(struct.pack("<I", 7))
    return three_values(date, code)


def test_batch_that_cannot_be_written_stops_the_run(tmp_path, monkeypatch, capfd):
    backup = tmp_path / "b.bin"
    monkeypatch.setenv("QV_BACKUP", str(backup))
    run(three_values, [[20240102, "000001"]], backup, n=3)
    with pytest.raises(OSError, match="备份写入失败: Factor count mismatch"):
        quelvan.run_pools_queue(spoils_the_backup_header, [[20240102, "000002"]], 1, str(backup), 3)
    assert "最终备份失败" in capfd.readouterr().err


@pytest.mark.parametrize("make_interp, pattern", [
    (lambda d: d / "missing", "启动Python进程失败"),
    (lambda d: _shell(d / "broken", "echo no msgpack here >&2; exit 1"), "Python子进程启动失败: no msgpack here"),
])
def test_unusable_interpreter_ends_the_run_with_ioerror(tmp_path, monkeypatch, make_interp, pattern):
    interp = make_interp(tmp_path)
    if not os.path.exists(interp):
        interp.write_text("")  # exists, but is not executable
    monkeypatch.setenv("PYTHON_INTERPRETER", str(interp))
    start = time.monotonic()
    with pytest.raises(OSError, match=pattern):
        run(three_values, [[20240102, "000001"]], tmp_path / "b.bin")
    assert time.monotonic() - start < 30


def _shell(path, body):
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


FAKE_CHILD = """\
#!{python}
import os, struct, sys, time
if sys.argv[1] == "-c":
    os.execv(sys.executable, [sys.executable] + sys.argv[1:])
import msgpack
sys.stderr.write("\\U0001F680 Enhanced worker started (PID: %d)\\n" % os.getpid())
sys.stderr.flush()
sys.stdout.buffer.write(b"\\xff\\xff\\xff\\xff")  # ready for requests
sys.stdout.buffer.flush()
mode = {mode!r}
while True:
    head = sys.stdin.buffer.read(4)
    if len(head) < 4 or head == b"\\0\\0\\0\\0":
        break
    req = msgpack.unpackb(sys.stdin.buffer.read(struct.unpack("<I", head)[0]), raw=False)
    task = req["task"]
    if mode == "oversize":
        body = b""
        sys.stdout.buffer.write(struct.pack("<I", 64 * 1024 * 1024 + 1))
    else:
        if mode == "error_reply":
            result = {{"date": 0, "code": "", "timestamp": 5, "facs": [7.0]}}
        elif mode == "no_result":
            result = None
        else:
            result = {{"date": task["date"], "code": task["code"], "timestamp": 5, "facs": [7, 8.5], "extra": 1}}
        body = msgpack.packb({{"result": result}} if result is not None else {{"other": 1}})
        sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
    sys.stdout.buffer.flush()
"""


@pytest.mark.parametrize("mode, check", [
    ("ok", lambda r: r[3] == 7.0 and r[4] == 8.5),
    ("error_reply", lambda r: r[0] == 20240102 and r[1] == 1.0 and r[3] == 7.0),
    ("no_result", lambda r: r[0] == 20240102 and r[1] == 1.0 and np.isnan(r[3:]).all()),
    ("oversize", lambda r: r[0] == 20240102 and r[1] == 1.0 and np.isnan(r[3:]).all()),
])
def test_host_side_of_the_reply(tmp_path, monkeypatch, capfd, mode, check):
    fake = tmp_path / "fake_python"
    fake.write_text(FAKE_CHILD.format(python=sys.executable, mode=mode))
    fake.chmod(0o755)
    monkeypatch.setenv("PYTHON_INTERPRETER", str(fake))
    out = quelvan.run_pools_queue(three_values, [[20240102, "000001"]], 1, str(tmp_path / "b.bin"), 2,
                                  debug_log=True)
    assert out.shape == (1, 5)
    assert check(out[0])
    if mode == "oversize":
        # refused at once as a failed task: never computed again, named in the summary
        log = (tmp_path / "b.bin.log").read_text()
        assert log.count("结果帧过大: 67108865 字节") == 1 and "TASK_ABANDONED" not in log
        err = capfd.readouterr().err
        assert "1 个任务失败" in err and "结果帧过大: 67108865 字节" in err


@pytest.mark.parametrize("kwargs, exc, pattern", [
    ({"restart_interval": 0}, ValueError, "restart_interval must be greater than 0"),
    ({"health_check_interval": 0}, ValueError, "health_check_interval must be greater than 0"),
    ({"args": [[20240102, "000001"], (20240102, "000002")]}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"args": [[20240102]]}, ValueError, "Each task should have exactly 2 parameters: date and code"),
    ({"args": [[20240102, "000001", 3]]}, ValueError, "Each task should have exactly 2 parameters"),
    ({"args": [["20240102", "000001"]]}, TypeError, None),
    ({"args": [[20240102, 1]]}, TypeError, None),
    ({"args": [[2**70, "000001"]]}, OverflowError, None),
    ({"args": ((20240102, "000001"),)}, TypeError, "argument 'args'"),
    ({"n_jobs": -1}, OverflowError, None),
    ({"n_jobs": 1.5}, TypeError, "argument 'n_jobs'"),
    ({"n_jobs": 100000}, ValueError, "n_jobs must be at most"),
    ({"update_mode": 1}, TypeError, "argument 'update_mode'"),
    ({"backup_file": None}, TypeError, "argument 'backup_file'"),
    ({"python_function": threading.Lock()}, ValueError, "Cannot serialize the Python function"),
    ({"expected_result_length": 2**62}, ValueError, "expected_result_length must be at most 1073741814"),
])
def test_argument_errors(tmp_path, kwargs, exc, pattern):
    call = dict(python_function=three_values, args=[[20240102, "000001"]], n_jobs=1,
                backup_file=str(tmp_path / "b.bin"), expected_result_length=3)
    call.update(kwargs)
    with pytest.raises(exc, match=pattern):
        quelvan.run_pools_queue(**call)
    assert not (tmp_path / "b.bin").exists()


def test_restart_interval_zero_is_refused_after_the_debug_log_exists(tmp_path):
    with pytest.raises(ValueError):
        run(three_values, [[20240102, "000001"]], tmp_path / "b.bin", restart_interval=0, debug_log=True)
    assert "[INIT]" in (tmp_path / "b.bin.log").read_text()


def test_zero_workers_run_nothing_and_return_what_is_stored(tmp_path, capfd):
    backup = tmp_path / "b.bin"
    run(three_values, [[20240102, "000001"]], backup)
    capfd.readouterr()
    out = quelvan.run_pools_queue(three_values, [[20240102, "000001"], [20240102, "000002"]], 0, str(backup), 3)
    assert out.shape == (1, 6) and out[0, 1] == 1.0
    assert "仍有 1 个任务未获应答" in capfd.readouterr().err


def test_zero_workers_say_how_many_tasks_went_unanswered(tmp_path, capfd):
    out = quelvan.run_pools_queue(three_values, [[20240102, "000001"], [20240102, "000002"]], 0,
                                  str(tmp_path / "b.bin"), 3)
    assert out is None
    assert "仍有 2 个任务未获应答" in capfd.readouterr().err


def test_failures_are_summed_up_without_the_debug_log(tmp_path, capfd):
    tasks = [[20240102, f"{i:06d}"] for i in (1, 2, 4)]
    out = run(failing_and_slow, tasks, tmp_path / "b.bin", n=2)
    assert np.isnan(out[:, 3:]).all(axis=1).sum() == 2
    err = capfd.readouterr().err
    assert "⚠️ 2 个任务失败" in err
    assert "RuntimeError: boom" in err and "the function returned tuple, not a list" in err


def four_seconds(date, code):
    import time
    time.sleep(4)
    return [float(code)]


def test_long_tasks_keep_their_heartbeat(tmp_path):
    # Three silent intervals (3 s) would mark the worker stuck; a child at work keeps reporting in.
    tasks = [[20240102, "000001"], [20240102, "000002"]]
    out = run(four_seconds, tasks, tmp_path / "b.bin", n=1, health_check_interval=1)
    assert sorted(out[:, 3]) == [1.0, 2.0]


def test_task_timeout_beyond_the_timers_means_no_limit(tmp_path):
    out = run(three_values, [[20240102, "000001"]], tmp_path / "b.bin", task_timeout=10**10)
    assert list(out[0, 3:]) == [2.0, 1.0, 0.5]


def writes_marker(date, code):
    import os
    open(os.path.join(os.environ["QV_TEST_DIR"], "ran"), "w").close()
    return [1.0]


@pytest.mark.parametrize("runner", ["queue", "date_only"])
@pytest.mark.parametrize("where", ["missing_dir/b.bin", "a_file/b.bin"])
def test_unwritable_backup_is_refused_before_any_child_starts(tmp_path, monkeypatch, runner, where):
    monkeypatch.setenv("QV_TEST_DIR", str(tmp_path))
    (tmp_path / "a_file").write_text("")
    backup = str(tmp_path / where)
    with pytest.raises(OSError, match="备份文件不可写: " + backup):
        if runner == "queue":
            quelvan.run_pools_queue(writes_marker, [[20240102, "000001"]], 1, backup, 1)
        else:
            quelvan.run_pools_queue_date_only(writes_marker, [20240102], 1, backup, 1)
    assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize("runner", ["queue", "date_only"])
def test_backup_of_another_factor_count_is_refused_before_any_child_starts(tmp_path, monkeypatch, runner):
    monkeypatch.setenv("QV_TEST_DIR", str(tmp_path))
    backup = tmp_path / "b.bin"
    run(three_values, [[20240102, "000001"]], backup, n=3)
    before = backup.read_bytes()
    pattern = f"Factor count mismatch: backup file {backup} has 3 factors, expected_result_length is 5"
    with pytest.raises(ValueError, match=pattern):
        if runner == "queue":
            quelvan.run_pools_queue(writes_marker, [[20240103, "000001"]], 1, str(backup), 5)
        else:
            quelvan.run_pools_queue_date_only(writes_marker, [20240103], 1, str(backup), 5)
    assert not (tmp_path / "ran").exists()
    assert backup.read_bytes() == before


def test_progress_lines_end_before_the_next_message(tmp_path, capfd):
    tasks = [[20240102, f"{i:06d}"] for i in range(1, 11)]
    run(three_values, tasks, tmp_path / "b.bin", backup_batch_size=4)
    out = capfd.readouterr().out
    progress = [line for line in out.split("\n") if "\r" in line]
    assert progress
    for line in progress:
        # after a carriage return comes one progress text and nothing else
        assert all(part.count("次备份") == 1 and part.endswith("秒") for part in line.split("\r")[1:]), line
