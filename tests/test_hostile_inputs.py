"""Every registered function, called with bad arguments, answers with an ordinary exception: never a crash, a hang or
the internal fault exception."""
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading
import time

CHILD = pathlib.Path(__file__).with_name("hostile_cases.py")
CASE_TIMEOUT = 60.0


def run_from(start, workdir, faults):
    """Runs cases from `start`; returns (next start or None when done, failure text or None). Internal faults
    reported by the child are appended to `faults`."""
    env = dict(os.environ, QUELVAN_LEVEL2_PATH=str(workdir), PYTHONFAULTHANDLER="1")
    proc = subprocess.Popen([sys.executable, str(CHILD), str(start)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=workdir, env=env)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] + [lines.put(None)], daemon=True).start()
    err_chunks = []
    err_reader = threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()), daemon=True)
    err_reader.start()
    current, index = None, start - 1
    deadline = time.monotonic() + CASE_TIMEOUT
    while True:
        try:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            proc.kill()
            proc.wait()
            return index + 1, f"hang (> {CASE_TIMEOUT:.0f} s): {current}"
        if line is None:
            break
        if line.startswith("FAULT "):
            faults.append("internal fault: " + line.rstrip("\n").split(" ", 2)[2])
        elif line.startswith("BAD "):
            faults.append(line.rstrip("\n").split(" ", 2)[2])
        elif line.startswith("CASE "):
            _, i, desc = line.rstrip("\n").split(" ", 2)
            index, current = int(i), desc
            deadline = time.monotonic() + CASE_TIMEOUT
        elif line.startswith("DONE"):
            proc.wait()
            return None, None
    rc = proc.wait()
    err_reader.join(timeout=30)  # the child's last words, read to the end of its stream
    tail = "".join(err_chunks)[-1500:]
    if current is None:  # died before its first case: nothing to skip past
        return None, f"child failed before any case (exit {rc})\n{tail}"
    return index + 1, f"crash (exit {rc}): {current}\n{tail}"


def test_bad_arguments_never_crash_hang_or_fault():
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        start = 0
        while start is not None:
            start, failure = run_from(start, workdir, failures)
            if failure:
                failures.append(failure)
    assert not failures, "\n\n".join(failures)
