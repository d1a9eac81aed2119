"""Tail screening, full-test stage: the queue with real child interpreters running a stand-in worker
package (tests/fake_brisenda), done markers and resumption, and every failure mode of a worker."""
import glob
import inspect
import json
import os
import pathlib
import re
import sys

import msgpack
import psutil
import pytest

import quelvan as q

FAKE = str(pathlib.Path(__file__).parent / "fake_brisenda")
RUNS = [q.tail_v4_run_fulltest_queue, q.tail_v5_run_fulltest_queue]


@pytest.fixture(autouse=True)
def fulltest_env(monkeypatch, tmp_path_factory):
    """Children run the stand-in package and write their scripts to a TMPDIR of the test's own; no child
    process and no script is left afterwards."""
    scripts = tmp_path_factory.mktemp("scripts")
    monkeypatch.setenv("TMPDIR", str(scripts))
    monkeypatch.setenv("TAIL_V4_PROJECT_ROOT", FAKE)
    monkeypatch.delenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS", raising=False)
    yield scripts
    assert psutil.Process().children(recursive=True) == []
    assert list(scripts.iterdir()) == []


def run(tmp_path, gap5, gap1, fn=q.tail_v4_run_fulltest_queue, **kw):
    temp = tmp_path / "temp"
    temp.mkdir(exist_ok=True)
    args = dict(ver="v1", gap5_selected=gap5, gap1_selected=gap1, cache_root=str(tmp_path / "cache"),
                temp_root=str(temp), source_dir="/src", style_data_path="/style.parquet",
                python_path=sys.executable, fulltest_jobs=2)
    args.update(kw)
    return fn(**args)


def done_dir(tmp_path):
    return tmp_path / "cache" / "postprocess_fulltest" / "done"


def markers(tmp_path):
    return sorted(p.name for p in done_dir(tmp_path).iterdir())


def worker_logs(tmp_path):
    """One list of log entries per child that ran, in the order the children started."""
    out = []
    for f in glob.glob(str(tmp_path / "temp" / "worker_*.jsonl")):
        out.append([json.loads(line) for line in open(f)])
    return sorted(out, key=lambda log: log[0]["start"])


def handled_tasks(tmp_path):
    return [e["task"]["task_key"] for log in worker_logs(tmp_path) for e in log if "task" in e]


@pytest.mark.parametrize("fn", RUNS)
def test_queue_runs_every_task_once_and_marks_it_done(tmp_path, fn, capfd):
    res = run(tmp_path, ["b", "a", "b"], ["a", "c"], fn=fn, fulltest_jobs=1, min_valid=7, index_name="000300")
    assert res == {"processed_tasks": 8, "restored_tasks": 0,
                   "bucket_counts": {"g5-raw": 2, "g5-neu": 2, "g1-raw": 2, "g1-neu": 2}}
    assert list(res) == ["processed_tasks", "restored_tasks", "bucket_counts"]
    # One worker: the tasks in queue order, a name in both lists giving four tasks.
    assert handled_tasks(tmp_path) == ["raw_gap5_b", "neu_gap5_b", "raw_gap5_a", "neu_gap5_a", "raw_gap1_a",
                                       "neu_gap1_a", "raw_gap1_c", "neu_gap1_c"]
    (log,) = worker_logs(tmp_path)
    start = log[0]
    assert start["config"] == (
        f'{{"ver":"v1","temp_root":"{tmp_path / "temp"}","source_dir":"/src","factor_names":["b","a","c"],'
        '"start_date":"2016-01-01","backtest_start_date":"2016-02-01","end_date":"2024-12-31",'
        '"style_data_path":"/style.parquet","min_valid":7,"index_name":"000300"}')
    assert start["pythonpath"] == FAKE and start["project_root"] == FAKE
    assert set(start["threads"].values()) == {"1"}
    # The request body is the four-entry map in its shortest MessagePack form.
    first = log[1]
    assert bytes.fromhex(first["body"]) == msgpack.packb(
        {"task_key": "raw_gap5_b", "factor_name": "b", "stage": "raw", "gap": 5})
    # The script had a name of its own in TMPDIR, and is gone.
    script = pathlib.Path(start["script"])
    assert script.parent == pathlib.Path(os.environ["TMPDIR"])
    assert re.fullmatch(r"tail_v4_fulltest_worker_0_\w{6}\.py", script.name) and not script.exists()
    assert markers(tmp_path) == sorted(k + ".json" for k in handled_tasks(tmp_path))
    assert (done_dir(tmp_path) / "neu_gap1_c.json").read_bytes() == (
        b'{\n  "factor_name": "c",\n  "gap": 1,\n  "stage": "neu",\n  "task_key": "neu_gap1_c"\n}')
    out = capfd.readouterr().out
    assert "] Fulltest 启动，待处理 8/8 个任务，已恢复 0 个" in out
    assert re.search(r"\] Fulltest 进度 8/8 \(100\.0%\)，已恢复 0 个，g5-raw 2，g5-neu 2，g1-raw 2，g1-neu 2，"
                     r"已用0h0m\d+s，预计剩余0h0m0s\n$", out)


def test_keys_replace_characters_and_shared_keys_share_markers(tmp_path):
    res = run(tmp_path, ["mom-20d.alpha", "因子A"], ["a.b"])
    assert res["processed_tasks"] == 6
    assert markers(tmp_path) == ["neu_gap1_a_b.json", "neu_gap5___A.json", "neu_gap5_mom-20d_alpha.json",
                                 "raw_gap1_a_b.json", "raw_gap5___A.json", "raw_gap5_mom-20d_alpha.json"]
    marker = json.loads((done_dir(tmp_path) / "raw_gap5___A.json").read_text(encoding="utf-8"))
    assert marker == {"factor_name": "因子A", "gap": 5, "stage": "raw", "task_key": "raw_gap5___A"}
    # "a b" has the key of "a.b": restored without running.
    again = run(tmp_path, [], ["a b"])
    assert again == {"processed_tasks": 0, "restored_tasks": 2, "bucket_counts": {"g1-raw": 1, "g1-neu": 1}}


def test_resume_skips_finished_tasks_and_resume_false_starts_over(tmp_path, capfd):
    run(tmp_path, ["x", "y"], ["x"])
    first = len(worker_logs(tmp_path))
    again = run(tmp_path, ["x", "y"], ["x"])
    assert again == {"processed_tasks": 0, "restored_tasks": 6,
                     "bucket_counts": {"g5-raw": 2, "g5-neu": 2, "g1-raw": 1, "g1-neu": 1}}
    assert len(worker_logs(tmp_path)) == first  # no worker started
    (done_dir(tmp_path) / "neu_gap5_y.json").unlink()
    part = run(tmp_path, ["x", "y"], ["x"], fulltest_jobs=32)
    assert part["processed_tasks"] == 1 and part["restored_tasks"] == 5
    assert len(worker_logs(tmp_path)) == first + 1  # one worker for the one pending task
    (done_dir(tmp_path) / "stale.json").write_text("{}")
    fresh = run(tmp_path, ["x"], [], resume=False)
    assert fresh["processed_tasks"] == 2 and fresh["restored_tasks"] == 0
    assert markers(tmp_path) == ["neu_gap5_x.json", "raw_gap5_x.json"]
    assert "已恢复 5 个" in capfd.readouterr().out


def test_nothing_selected(tmp_path, capfd):
    res = run(tmp_path, [], [])
    assert res == {"processed_tasks": 0, "restored_tasks": 0, "bucket_counts": {}}
    assert done_dir(tmp_path).is_dir() and worker_logs(tmp_path) == []
    out = capfd.readouterr().out
    assert "Fulltest 启动，待处理 0/0 个任务，已恢复 0 个" in out
    assert re.search(r"Fulltest 进度 0/0 \(100\.0%\)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，"
                     r"已用0h0m0s，预计剩余0h0m0s\n$", out)


@pytest.mark.parametrize("fn", RUNS)
def test_argument_errors(tmp_path, fn):
    with pytest.raises(ValueError, match="fulltest_jobs 必须大于 0"):
        run(tmp_path, ["a"], [], fn=fn, fulltest_jobs=0)
    assert not (tmp_path / "cache").exists()
    for bad in [dict(python_path=None), dict(resume=None), dict(min_valid=-1), dict(gap5_selected="ab")]:
        with pytest.raises((TypeError, OverflowError)):
            run(tmp_path, ["a"], [], fn=fn, **bad)
    assert list(inspect.signature(fn).parameters) == [
        "ver", "gap5_selected", "gap1_selected", "cache_root", "temp_root", "source_dir", "style_data_path",
        "min_valid", "start_date", "backtest_start_date", "end_date", "fulltest_jobs", "python_path", "resume",
        "index_name", "verbose"]


@pytest.mark.parametrize("name, message", [
    ("z_fail", "fulltest 任务 raw_gap{g}_z_fail 失败: boom z_fail"),
    ("z_fail_noerr", "fulltest 任务 raw_gap{g}_z_fail_noerr 失败: 未知错误"),
    ("z_exit", "读取 fulltest worker 结果长度失败: failed to fill whole buffer"),
    ("z_nogap", "解析 fulltest worker 结果失败: missing field gap"),
    # A reply must name the task it answers: its key names the marker.
    ("z_wrongkey", "解析 fulltest worker 结果失败: 结果的 task_key raw_gap5_someone_else 不是所发任务的 raw_gap{g}_z_wrongkey"),
    # An oversized reply is refused before anything is allocated for it.
    ("z_huge", "读取 fulltest worker 结果失败: 结果帧过大 (4294967040 字节，上限 1048576)"),
])
def test_a_failing_worker_ends_the_run_after_killing_every_child(tmp_path, name, message, capfd):
    # One worker: the tasks before the failure are marked done and stay so.
    with pytest.raises(RuntimeError) as e:
        run(tmp_path, ["ok1", name], [], fulltest_jobs=1)
    assert str(e.value) == message.format(g=5)
    assert handled_tasks(tmp_path)[:3] == ["raw_gap5_ok1", "neu_gap5_ok1", "raw_gap5_" + name]
    assert markers(tmp_path) == ["neu_gap5_ok1.json", "raw_gap5_ok1.json"]
    assert capfd.readouterr().out.endswith("\n")
    # Two other workers are busy with tasks that never end: the failure kills their children too.
    with pytest.raises(RuntimeError) as e:
        run(tmp_path, ["w_hang"], [name], fulltest_jobs=3)
    assert str(e.value) == message.format(g=1)


def test_accepted_reply_forms(tmp_path):
    res = run(tmp_path, ["r_array", "r_extra"], ["r_slow"], fulltest_jobs=3)
    assert res["processed_tasks"] == 6 and len(markers(tmp_path)) == 6


def test_idle_timeout_kills_hung_workers(tmp_path, monkeypatch):
    monkeypatch.setenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS", "+2")
    with pytest.raises(RuntimeError, match=r"^fulltest 超过 2 秒无进度，已强制终止 worker$"):
        run(tmp_path, ["h_hang", "h2_hang"], [], fulltest_jobs=4)
    assert markers(tmp_path) == []


def test_interpreter_that_cannot_start(tmp_path):
    with pytest.raises(RuntimeError, match="启动 fulltest worker 失败: "):
        run(tmp_path, ["a"], [], python_path=str(tmp_path / "no-python"))


def test_stderr_forwarding(tmp_path, capfd):
    run(tmp_path, ["s_stderr"], [], fulltest_jobs=1, verbose=True)
    assert "[Tail V4 Fulltest][worker 0] hello\n" in capfd.readouterr().err
    run(tmp_path, ["s2_stderr"], [], fulltest_jobs=1)
    assert "hello" not in capfd.readouterr().err


def test_a_non_utf8_stderr_line_never_blocks_the_child(tmp_path, monkeypatch, capfd):
    # The child writes far more than a pipe holds after the bad line: a forwarder that stopped reading
    # there would leave it blocked, and the run would end on the idle time-out.
    monkeypatch.setenv("TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS", "20")
    res = run(tmp_path, ["u_badutf8"], [], fulltest_jobs=1, verbose=True)
    assert res["processed_tasks"] == 2
    err = capfd.readouterr().err
    assert "[Tail V4 Fulltest][worker 0] bad \ufffd\ufffd line" in err
    assert "[Tail V4 Fulltest][worker 0] after the bad line" in err
    # Not forwarded, the lines are still read: the child does not block either.
    assert run(tmp_path, ["u2_badutf8"], [], fulltest_jobs=1)["processed_tasks"] == 2
    assert "Tail V4 Fulltest" not in capfd.readouterr().err


def test_a_child_that_ignores_the_stop_frame_is_killed(tmp_path):
    res = run(tmp_path, ["i_ignorestop"], [], fulltest_jobs=1)
    assert res["processed_tasks"] == 2


def test_fixed_script_names_are_never_used(tmp_path):
    # A file at the old fixed name (say, another user's link) is neither followed nor removed.
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    fixed = pathlib.Path(os.environ["TMPDIR"]) / "tail_v4_fulltest_worker_0.py"
    fixed.symlink_to(victim)
    try:
        run(tmp_path, ["a"], [], fulltest_jobs=1)
        assert victim.read_text() == "keep" and fixed.is_symlink()
    finally:
        fixed.unlink()


def test_a_marker_that_cannot_be_written_stops_the_workers(tmp_path):
    done = done_dir(tmp_path)
    done.mkdir(parents=True)
    (done / "raw_gap5_m.json.tmp").mkdir()  # the temporary sibling cannot be opened as a file
    with pytest.raises(RuntimeError, match="写入 fulltest done 失败: "):
        run(tmp_path, ["m", "w_hang"], [], fulltest_jobs=2)
    # The fixture checks that the hung worker's child was killed and reaped before the call returned.


# ---------------------------------------------------------------- a caller that is interrupted or killed

CALLER = """
import json, sys
import quelvan as q
kw = json.loads(sys.argv[1])
fn = getattr(q, kw.pop("fn"))
try:
    fn(**kw)
except KeyboardInterrupt:
    print("KEYBOARD_INTERRUPT", flush=True)
    sys.exit(130)
"""

# Two quick names, then gated ones that answer only once the test opens the gate: three workers end up
# waiting on gated tasks, with the quick tasks' markers written.
GATED = dict(gap5_selected=["a", "b", "g1_gate", "g2_gate", "g3_gate", "g4_gate"], gap1_selected=["a"])
GATED_TASKS = 14


def start_caller(tmp_path, fn_name, **kw):
    (tmp_path / "temp").mkdir(exist_ok=True)
    args = dict(fn=fn_name, ver="v1", cache_root=str(tmp_path / "cache"), temp_root=str(tmp_path / "temp"),
                source_dir="/src", style_data_path="/style.parquet", python_path=sys.executable, **kw)
    import subprocess
    # A session of its own: its process group gets the signals a terminal would send.
    return subprocess.Popen([sys.executable, "-c", CALLER, json.dumps(args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def wait_until(cond, what, timeout=120):
    import time
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.05)


def waiting_on_gates(tmp_path, n):
    """The quick tasks are marked and n workers hold a gated task."""
    gated = [k for k in handled_tasks(tmp_path) if "gate" in k]
    return len(gated) >= n and done_dir(tmp_path).is_dir() and len(markers(tmp_path)) >= 6


def worker_pids(tmp_path):
    return [int(re.search(r"worker_(\d+)\.jsonl$", f).group(1))
            for f in glob.glob(str(tmp_path / "temp" / "worker_*.jsonl"))]


def alive(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def kill_leftovers(pids):
    """Children that outlived the caller, killed here so the test leaves none behind; their pids."""
    left = [p for p in pids if alive(p)]
    for p in left:
        os.kill(p, 9)
    return left


def resume_completes_the_rest(tmp_path, fn):
    before = set(markers(tmp_path))
    seen = len(handled_tasks(tmp_path))
    (tmp_path / "temp" / "gate_open").touch()
    res = run(tmp_path, GATED["gap5_selected"], GATED["gap1_selected"], fn=fn, fulltest_jobs=3)
    assert res["restored_tasks"] == len(before) and res["processed_tasks"] == GATED_TASKS - len(before)
    rerun = handled_tasks(tmp_path)[seen:]
    assert sorted(rerun) == sorted(k[:-5] for k in set(markers(tmp_path)) - before)
    assert len(markers(tmp_path)) == GATED_TASKS


@pytest.mark.parametrize("target", ["group", "caller"])
@pytest.mark.parametrize("fn_name", ["tail_v4_run_fulltest_queue", "tail_v5_run_fulltest_queue"])
def test_ctrl_c_stops_the_queue_at_once_and_the_same_call_resumes(tmp_path, fn_name, target):
    # "group" is a terminal's Ctrl-C (the children get it too); "caller" leaves the children running, so
    # the queue itself must stop them.
    import signal
    import time
    proc = start_caller(tmp_path, fn_name, fulltest_jobs=3, **GATED)
    try:
        wait_until(lambda: waiting_on_gates(tmp_path, 3), "three workers on gated tasks")
        done_before = set(markers(tmp_path))
        t0 = time.monotonic()
        if target == "group":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        took = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert kill_leftovers(worker_pids(tmp_path)) == []
    assert proc.returncode == 130 and b"KEYBOARD_INTERRUPT" in out, err.decode(errors="replace")
    assert "⛔ 运行被中断：已收到的结果已写入 done 标记，再次运行同样的调用即可续算" in err.decode()
    assert took < 15, f"Ctrl-C took {took:.2f} s"
    # Every reply received before the interrupt has its marker; the gated tasks have none.
    assert set(markers(tmp_path)) == done_before and len(done_before) == 6
    assert list(pathlib.Path(os.environ["TMPDIR"]).iterdir()) == []
    resume_completes_the_rest(tmp_path, getattr(q, fn_name))


def test_a_killed_caller_leaves_no_script_and_no_child_behind(tmp_path):
    import signal
    proc = start_caller(tmp_path, "tail_v4_run_fulltest_queue", fulltest_jobs=3, **GATED)
    try:
        wait_until(lambda: waiting_on_gates(tmp_path, 3), "three workers on gated tasks")
        os.kill(proc.pid, signal.SIGKILL)  # the caller alone: its children are not signalled
        proc.wait()
        pids = worker_pids(tmp_path)
        assert len(pids) == 3
        # Each script went as soon as its interpreter had read it; each child dies with its host.
        assert list(pathlib.Path(os.environ["TMPDIR"]).iterdir()) == []
        wait_until(lambda: not any(alive(p) for p in pids), "the children to die", timeout=30)
    finally:
        kill_leftovers(worker_pids(tmp_path))
        for f in pathlib.Path(os.environ["TMPDIR"]).iterdir():
            f.unlink()  # only in the failing case: the fixture would report it a second time
    resume_completes_the_rest(tmp_path, q.tail_v4_run_fulltest_queue)
