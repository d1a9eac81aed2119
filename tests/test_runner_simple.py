"""run_pools_simple on small real runs with real child interpreters.

The simple runner always sends the function pickled, so the task functions live in a small module that
the children can import (written per test and put on PYTHONPATH).
"""
import importlib
import pathlib
import sys
import textwrap
import threading

import pytest

import quelvan
from test_runner_queue import runner_env  # noqa: F401  (autouse fixture: interpreter, no leftovers)

TASKS_MODULE = '''
import os
import signal
import time

OUT = {out!r}


def record(date, code):
    with open(os.path.join(OUT, f"{{code}}.txt"), "w") as f:
        f.write(f"{{type(date).__name__}}:{{date}}:{{type(code).__name__}}:{{code}}")
    print("chatter on standard output")
    if code == "000007":
        raise ValueError("bad task")


def dies_once(date, code):
    marker = os.path.join(OUT, "died_" + code)
    if code == "000002" and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    open(os.path.join(OUT, f"{{code}}.txt"), "w").close()


def always_dies(date, code):
    if code == "000002":
        os._exit(3)


def slow(date, code):
    if code == "000002":
        time.sleep(2)
'''


@pytest.fixture
def tasks_module(tmp_path, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    moddir = tmp_path / "mods"
    moddir.mkdir()
    name = "qv_simple_tasks_" + tmp_path.name.replace("-", "_")
    (moddir / f"{name}.py").write_text(textwrap.dedent(TASKS_MODULE.format(out=str(out))))
    monkeypatch.syspath_prepend(str(moddir))
    monkeypatch.setenv("PYTHONPATH", str(moddir))
    mod = importlib.import_module(name)
    yield mod, out
    sys.modules.pop(name, None)


def tasks(n, date=20240102):
    return [[date, f"{i:06d}"] for i in range(1, n + 1)]


def test_few_hundred_tasks_with_a_raising_one(tasks_module, tmp_path, capfd):
    mod, out = tasks_module
    log = tmp_path / "simple.log"
    assert quelvan.run_pools_simple(mod.record, tasks(300), 4, log_path=str(log)) is None
    assert len(list(out.glob("*.txt"))) == 300
    # the date arrives as the text of its digits, the code as given
    assert (out / "000001.txt").read_text() == "str:20240102:str:000001"
    captured = capfd.readouterr()
    text = captured.out
    assert "已完成 300/300 个任务" in text
    # the raising task is acknowledged as a failure: the run ends with a warning and the reason
    assert "✅ 任务完成" not in text
    assert "共处理 299 个任务，失败 1 个，未执行 0 个" in text
    assert "⚠️ 1 个任务失败: ValueError: bad task" in captured.err
    logged = log.read_text()
    assert "[PYTHON_STDERR] ❌ Worker任务失败: 20240102, 000007 -> bad task" in logged
    assert "chatter on standard output" in logged  # user output never reaches the acknowledgement stream
    assert "PROTOCOL" not in logged


def test_task_whose_child_dies_runs_again(tasks_module, tmp_path, capfd):
    mod, out = tasks_module
    log = tmp_path / "simple.log"
    quelvan.run_pools_simple(mod.dies_once, tasks(10), 1, log_path=str(log))
    assert len(list(out.glob("0*.txt"))) == 10
    assert "✅ 任务完成！共处理 10 个任务" in capfd.readouterr().out
    assert "stdout 通道提前关闭" in log.read_text()


def test_failures_are_reported_not_plain_success(tasks_module, tmp_path, capfd):
    mod, _ = tasks_module
    log = tmp_path / "simple.log"
    quelvan.run_pools_simple(mod.always_dies, tasks(5), 2, log_path=str(log))
    captured = capfd.readouterr()
    assert "任务完成！" not in captured.out
    assert "共处理 4 个任务，失败 1 个，未执行 0 个" in captured.out
    assert "并非全部成功" in captured.err
    assert "任务连续3次导致子进程退出，已放弃: date=20240102, code=000002" in log.read_text()


def test_function_the_children_cannot_load_fails_every_task(tasks_module, tmp_path, capfd):
    mod, _ = tasks_module
    # the module is gone from disk: the children cannot import the function the host pickled by reference
    pathlib.Path(mod.__file__).unlink()
    quelvan.run_pools_simple(mod.record, tasks(3), 1, log_path=str(tmp_path / "simple.log"))
    captured = capfd.readouterr()
    assert "✅ 任务完成" not in captured.out
    assert "失败 3 个" in captured.out
    assert f"⚠️ 3 个任务失败: ModuleNotFoundError: No module named '{mod.__name__}'" in captured.err


@pytest.mark.parametrize("value, waits", [("+1", "1"), ("-5", None)])
def test_acknowledgement_time_limit_from_environment(tasks_module, tmp_path, monkeypatch, capfd, value, waits):
    mod, _ = tasks_module
    monkeypatch.setenv("SIMPLE_WORKER_TASK_TIMEOUT_SECS", value)
    log = tmp_path / "simple.log"
    quelvan.run_pools_simple(mod.slow, tasks(3), 1, log_path=str(log))
    logged = log.read_text()
    out = capfd.readouterr().out
    if waits:  # the slow task is killed after the limit and reported; the others still run
        assert f"等待确认信号超时: {waits} 秒" in logged
        assert "共处理 2 个任务，失败 1 个" in out
    else:  # an invalid value falls back to 1800 seconds: the slow task finishes
        assert "TIMEOUT" not in logged
        assert "共处理 3 个任务" in out


def test_zero_workers_and_empty_task_list(tasks_module, tmp_path, capfd):
    mod, _ = tasks_module
    log = tmp_path / "simple.log"
    log.write_text("old content")
    quelvan.run_pools_simple(mod.record, [], 2, log_path=str(log))
    assert log.read_text().count("Simple worker started") == 2  # each child got only the stop frame
    quelvan.run_pools_simple(mod.record, [], 0, log_path=str(log))
    assert log.read_text() == ""
    out = capfd.readouterr().out
    assert "启动 0 个worker处理任务" in out and "共处理 0 个任务" in out


@pytest.mark.parametrize("call, exc, pattern", [
    (lambda m, log: quelvan.run_pools_simple(m.record, [(20240102, "000001")], 1, log_path=log),
     TypeError, "'tuple' object cannot be converted to 'list'"),
    (lambda m, log: quelvan.run_pools_simple(m.record, [[20240102, "000001", 1]], 1, log_path=log),
     ValueError, "Each task should have exactly 2 parameters"),
    (lambda m, log: quelvan.run_pools_simple(threading.Lock(), [[20240102, "000001"]], 1, log_path=log),
     ValueError, "Cannot pickle the Python function: TypeError"),
    (lambda m, log: quelvan.run_pools_simple(m.record, [[20240102, "000001"]], 1, log_path=None),
     TypeError, "argument 'log_path'"),
    (lambda m, log: quelvan.run_pools_simple(m.record, [[20240102, "000001"]], -1, log_path=log),
     OverflowError, None),
    (lambda m, log: quelvan.run_pools_simple(m.record, [[20240102, "000001"]], 1, log_path="/nonexistent/dir/x.log"),
     OSError, "创建日志文件失败 /nonexistent/dir/x.log: "),
])
def test_argument_errors(tasks_module, tmp_path, call, exc, pattern):
    mod, out = tasks_module
    log = tmp_path / "simple.log"
    with pytest.raises(exc, match=pattern):
        call(mod, str(log))
    assert not log.exists()
    assert list(out.iterdir()) == []

