/*
 * Assembles the Python programs that the runners launch as children, each from a head of imports,
 * with the parent binding spliced in after the docstring line and the shared pieces appended in a
 * fixed order. The frame prelude gives every script a private byte stream on descriptors
 * duplicated from stdin and stdout, with locked writes and a heartbeat marker. The persistent part
 * adds request buffering, held-back replies and self-restart limits. The queue and date-only
 * scripts loop, reading requests and writing MessagePack replies; the simple script reads frames
 * itself and answers each task with one text line. Each later piece uses names an earlier one
 * defines, so the concatenation order must be kept.
 */
#include "runner_support/worker_scripts.hpp"

#include <string_view>

namespace qv::runner {

namespace {

// with_binding inserts this right after the docstring, so it runs before any module import: a
// child missing msgpack or pandas fails only after it has removed its file and requested the death
// signal. It imports os and sys under private names and does not depend on the head's imports. The
// process-id comparison runs only when the first argument is all digits. Without such an argument
// the death signal is still requested, but a host that is already gone is not detected.
constexpr std::string_view kParentBinding = R"PY(import os as _os
import sys as _sys
# The interpreter has read this file whole: it goes now, so none is left if the host dies.
try:
    _os.unlink(_sys.argv[0])
except OSError:
    pass
# Die with the host (PR_SET_PDEATHSIG = 1, SIGKILL = 9); a host already gone ends the child at once.
try:
    import ctypes as _ctypes
    _ctypes.CDLL(None, use_errno=True).prctl(1, 9, 0, 0, 0)
except Exception:
    pass
if len(_sys.argv) > 1 and _sys.argv[1].isdigit() and _os.getppid() != int(_sys.argv[1]):
    _os._exit(1)
)PY";

// Shared by every script: the frame stream gets private copies of the standard descriptors, and the
// user's code sees standard output redirected to standard error and an empty standard input. So a
// print (from Python or from C) or a read of stdin inside a task cannot corrupt the protocol.
constexpr std::string_view kFramePrelude = R"PY(
_FRAME_IN = os.dup(0)
_FRAME_OUT = os.dup(1)
os.dup2(2, 1)
_null_fd = os.open(os.devnull, os.O_RDONLY)
os.dup2(_null_fd, 0)
os.close(_null_fd)
del _null_fd
sys.stdout = sys.stderr


def _read_exact(n):
    chunks = []
    remaining = n
    while remaining > 0:
        chunk = os.read(_FRAME_IN, min(remaining, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        remaining -= len(chunk)
    return b''.join(chunks)


import threading as _threading

# Replies and heartbeats share the frame stream: one writer at a time.
_frame_lock = _threading.Lock()
# True while a task runs. A plain flag rather than an Event: it is set and cleared around every task,
# and the heartbeat thread only reads it.
_busy = False
_HEARTBEAT = b'\xff\xff\xff\xff'


def _write_all(data):
    with _frame_lock:
        view = memoryview(data)
        while view:
            written = os.write(_FRAME_OUT, view)
            view = view[written:]


def _heartbeat_loop():
    # While a task runs, a heartbeat a second tells the host that this child still answers, however
    # long the task takes; a child whose interpreter hangs stops sending them. The thread ticks on its
    # own clock rather than waking at each task: short tasks would otherwise hand the interpreter lock
    # to it and back every time.
    pause = _threading.Event()
    while True:
        pause.wait(1.0)
        try:
            # Checked under the lock: no heartbeat slips in after the reply of the task it was meant for.
            with _frame_lock:
                if _busy:
                    os.write(_FRAME_OUT, _HEARTBEAT)
        except OSError:
            return


def _start_heartbeats():
    _threading.Thread(target=_heartbeat_loop, name='qv-heartbeat', daemon=True).start()


# Replies wait here until the child announces its next task or is about to wait for a request: the host
# then gets a reply and the next task's start in one write, and wakes once per task rather than twice.
_out = bytearray()


def _send_buffered(extra=b''):
    if not _out:
        if extra:
            _write_all(extra)
        return
    _out.extend(extra)
    data = bytes(_out)
    _out.clear()
    try:
        _write_all(data)
    except IOError as e:
        print(f"Failed to write message: {e}", file=sys.stderr)
        raise


def _send_at_exit():
    # Whatever way the child ends, the replies it holds still reach the host.
    try:
        _send_buffered()
    except OSError:
        pass


import atexit as _atexit
_atexit.register(_send_at_exit)


def _announce():
    # A heartbeat on its own: once when the script is ready for requests, then as each task begins, so
    # the host times a task from its start and knows which request a lost child had begun.
    _send_buffered(_HEARTBEAT)


def _find_user_function(namespace):
    func = namespace.get('user_function')
    if callable(func):
        return func
    for name, value in list(namespace.items()):
        if callable(value) and not name.startswith('_'):
            return value
    return None


_function_cache = {}


def _load_user_function(func_code):
    # Rebuilt once per child and code text, as a process pool keeps its function; an error here fails
    # the task with the reason.
    func = _function_cache.get(func_code)
    if func is None:
        namespace = {'__builtins__': __builtins__}
        exec(compile(func_code, '<user_function>', 'exec'), namespace)
        func = _find_user_function(namespace)
        if func is None:
            raise ValueError('no callable found in the function text')
        _function_cache.clear()
        _function_cache[func_code] = func
    return func


def _error_text(e):
    return f"{type(e).__name__}: {e}"
)PY";

// What the queue and date-only children share: the health limits that make a child restart itself,
// reading a request within the idle limit, writing a reply, and the normalisation of values.
constexpr std::string_view kPersistentCommon = R"PY(

_page_size = os.sysconf('SC_PAGE_SIZE') if hasattr(os, 'sysconf') else 4096
_psutil_process = None


def _resident_mb():
    # The resident size, read where psutil reads it on Linux (/proc/self/statm) without importing psutil:
    # that import takes tens of milliseconds, a stall in the middle of the task stream. Other systems use
    # psutil; without it the limit is not checked.
    global _psutil_process
    try:
        fd = os.open('/proc/self/statm', os.O_RDONLY)
        try:
            fields = os.read(fd, 256).split()
        finally:
            os.close(fd)
        return int(fields[1]) * _page_size / 1024 / 1024
    except (OSError, ValueError, IndexError):
        pass
    if _psutil_process is None:
        try:
            import psutil
            _psutil_process = psutil.Process()
        except Exception:
            return None
    return _psutil_process.memory_info().rss / 1024 / 1024


class WorkerHealthManager:
    def __init__(self):
        self.task_count = 0
        self.error_count = 0
        self.consecutive_errors = 0
        self.start_time = time.time()
        self.max_consecutive_errors = 5
        self.max_errors = 100
        self.max_memory_mb = 3072
        self._memory_checked = time.monotonic()
        self._memory_last = None

    def record_task_success(self):
        self.task_count += 1
        self.consecutive_errors = 0

    def record_task_error(self):
        self.error_count += 1
        self.consecutive_errors += 1

    def should_restart(self):
        if self.consecutive_errors >= self.max_consecutive_errors:
            print(f"Worker restart: 连续错误达到 {self.consecutive_errors} 次", file=sys.stderr)
            return True
        if self.error_count >= self.max_errors:
            print(f"Worker restart: 总错误数达到 {self.error_count} 次", file=sys.stderr)
            return True
        memory_mb = self._memory_mb()
        if memory_mb is not None and memory_mb > self.max_memory_mb:
            print(f"Worker restart: 内存使用过高 ({memory_mb:.1f}MB > {self.max_memory_mb}MB)", file=sys.stderr)
            return True
        return False

    def _memory_mb(self):
        # The resident size is read at most once a second (the first time a second after the start):
        # between tasks of a few microseconds the reading would cost more than the tasks.
        now = time.monotonic()
        if now - self._memory_checked < 1.0:
            return self._memory_last
        self._memory_checked = now
        self._memory_last = _resident_mb()
        return self._memory_last

    def get_stats(self):
        return {
            'uptime': time.time() - self.start_time,
            'task_count': self.task_count,
            'error_count': self.error_count,
            'consecutive_errors': self.consecutive_errors,
        }


health_manager = WorkerHealthManager()


# Requests may queue up in the input: they are read in blocks, and every complete frame is cut out at
# once, so that between two tasks the next request is only taken from a list.
import collections

_pending = bytearray()
_bodies = collections.deque()  # complete request bodies in order; None ends the loop


def _cut_frames():
    start, end = 0, len(_pending)
    while end - start >= 4:
        length = struct.unpack_from('<I', _pending, start)[0]
        if length == 0 or length > 100 * 1024 * 1024:
            # A stop request, or one too large to read: nothing after it is taken.
            if length:
                print(f"Message too large: {length} bytes", file=sys.stderr)
            _bodies.append(None)
            start = end
            break
        if end - start - 4 < length:
            break
        _bodies.append(bytes(_pending[start + 4:start + 4 + length]))
        start += 4 + length
    if start:
        del _pending[:start]


def read_message_with_timeout(timeout=30):
    # None: a stop request, the end of the input, or no request begun within `timeout` seconds.
    if not _bodies:
        # The read may wait: the replies held back go first.
        _send_buffered()
        if not _pending:
            import select
            ready, _, _ = select.select([_FRAME_IN], [], [], timeout)
            if not ready:
                return None
        while not _bodies:
            want = 1 << 16
            if len(_pending) >= 4:
                want = max(want, 4 + struct.unpack_from('<I', _pending)[0] - len(_pending))
            chunk = os.read(_FRAME_IN, want)
            if not chunk:
                return None
            _pending.extend(chunk)
            _cut_frames()
    return _bodies.popleft()


def write_message(data):
    # Sent with the next announcement, or before the next wait for a request, or at exit.
    _out.extend(struct.pack('<I', len(data)))
    _out.extend(data)


def normalize_value(x):
    if x is None:
        return float('nan')
    try:
        value = float(x)
    except (ValueError, TypeError, OverflowError):
        return float('nan')
    if math.isinf(value) or math.isnan(value):
        return float('nan')
    return value
)PY";

// The queue head imports the names that later pieces use bare: the prelude uses os and sys, the
// persistent part uses struct, time and math, and the body uses msgpack, signal and traceback. The
// docstring must stay on a single line, because with_binding splices the binding in after the
// first line feed that follows the opening quotes.
constexpr std::string_view kQueueHead = R"PY(#!/usr/bin/env python3
"""Persistent queue worker: answers framed MessagePack task requests with factor rows."""
import sys
import msgpack
import time
import struct
import math
import signal
import os
import traceback
)PY";

// A request is a dict with python_code, a task holding date and code, and expected_result_length.
// The reply is {'result': {date, code, timestamp in milliseconds taken before the task, facs, and
// error only on failure}}. A frame that is not MessagePack, or not a dict, is skipped with no
// reply. A missing key reaches the outer handler, whose error reply carries date 0 and code '' if
// the task was not yet read, plus the previous request's expected length. SystemExit from the
// health check or after a timeout passes every except clause, so the process exits with status 1
// and the atexit hook still flushes the held reply.
constexpr std::string_view kQueueBody = R"PY(



class _WorkerShutdown(BaseException):
    """SIGTERM or SIGINT: ends the worker from wherever it is, also from inside a task."""


def signal_handler(signum, frame):
    stats = health_manager.get_stats()
    print(f"Worker received signal {signum}, shutting down gracefully...", file=sys.stderr)
    print(f"Worker stats: uptime={stats['uptime']:.1f}s, tasks={stats['task_count']}, errors={stats['error_count']}",
          file=sys.stderr)
    raise _WorkerShutdown()


signal.signal(signal.SIGTERM, signal_handler)
signal.signal(signal.SIGINT, signal_handler)


class _TaskTimeout(BaseException):
    """Raised in the task by the interval timer; not an Exception, so user code does not catch it."""


def _on_alarm(signum, frame):
    raise _TaskTimeout()


signal.signal(signal.SIGALRM, _on_alarm)


def _call_user_function(func_code, date, code, expected_length):
    # (values, error text or None)
    try:
        func = _load_user_function(func_code)
        result = func(date, code)
        if isinstance(result, list):
            # A finite float stays as it is (x - x is NaN for NaN and the infinities): the common case
            # without a call per value.
            return [x if type(x) is float and x - x == 0.0 else normalize_value(x) for x in result], None
        return [float('nan')] * expected_length, f"the function returned {type(result).__name__}, not a list"
    except (_TaskTimeout, _WorkerShutdown):
        raise
    except BaseException as e:
        print(f"Task execution error for {date}, {code}: {e}", file=sys.stderr)
        return [float('nan')] * expected_length, _error_text(e)


def execute_task_with_timeout(func_code, date, code, expected_length, timeout=__TASK_TIMEOUT__):
    # The task runs on the main thread under an interval timer: no thread hand-off per task, and a
    # task past its limit is interrupted where it stands. (values, error text, timed out)
    global _busy
    _busy = True
    try:
        try:
            if timeout > 0:
                signal.setitimer(signal.ITIMER_REAL, timeout)
            facs, error = _call_user_function(func_code, date, code, expected_length)
            return facs, error, False
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            _busy = False
    except _TaskTimeout:
        print(f"Task timeout for {date}, {code} after {timeout}s", file=sys.stderr)
        return [float('nan')] * expected_length, f"task timed out after {timeout}s", True


# One packer for every reply (packb would make a new one each time); it starts afresh after an error.
_packer = msgpack.Packer(use_bin_type=True)


def main():
    print(f"🚀 Enhanced worker started (PID: {os.getpid()})", file=sys.stderr)
    _start_heartbeats()
    _announce()
    expected_length = 0
    while True:
        # An error reply always names the request it answers.
        date, code = 0, ''
        try:
            if health_manager.should_restart():
                print("🔄 Worker initiating restart due to health check", file=sys.stderr)
                sys.exit(1)
            message = read_message_with_timeout(30)
            if message is None:
                break
            try:
                task_data = msgpack.unpackb(message, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr)
                continue
            if not isinstance(task_data, dict):
                print(f"Error: Expected dict, got {type(task_data)}: {task_data}", file=sys.stderr)
                continue
            func_code = task_data['python_code']
            task = task_data['task']
            expected_length = task_data['expected_result_length']
            _announce()
            timestamp = int(time.time() * 1000)
            date = task['date']
            code = task['code']
            timed_out = False
            try:
                facs, error, timed_out = execute_task_with_timeout(func_code, date, code, expected_length,
                                                                   timeout=__TASK_TIMEOUT__)
                if error is None:
                    health_manager.record_task_success()
                else:
                    health_manager.record_task_error()
            except Exception as e:
                print(f"Task execution failed for {date}, {code}: {e}", file=sys.stderr)
                facs = [float('nan')] * expected_length
                error = _error_text(e)
                health_manager.record_task_error()
            result = {'date': date, 'code': code, 'timestamp': timestamp, 'facs': facs}
            if error is not None:
                result['error'] = error
            reply = {'result': result}
            write_message(_packer.pack(reply))
            if timed_out:
                print(f"Worker restarting after task timeout for {date}, {code}", file=sys.stderr)
                sys.exit(1)
        except KeyboardInterrupt:
            print("🏁 Worker interrupted by user", file=sys.stderr)
            break
        except IOError as e:
            print(f"🏁 Worker I/O error: {e}", file=sys.stderr)
            break
        except Exception as e:
            print(f"Worker error: {e}", file=sys.stderr)
            traceback.print_exc()
            health_manager.record_task_error()
            try:
                error_reply = {'result': {'date': date, 'code': code, 'timestamp': int(time.time() * 1000),
                                          'facs': [float('nan')] * expected_length, 'error': _error_text(e)}}
                write_message(msgpack.packb(error_reply, use_bin_type=True))
            except Exception as write_error:
                print(f"Failed to send error result: {write_error}", file=sys.stderr)
                break
    stats = health_manager.get_stats()
    print("🏁 Enhanced worker finished", file=sys.stderr)
    print(f"Final stats: uptime={stats['uptime']:.1f}s, tasks={stats['task_count']}, errors={stats['error_count']}",
          file=sys.stderr)


if __name__ == '__main__':
    try:
        main()
    except _WorkerShutdown:
        pass
    sys.exit(0)
)PY";

// pandas and numpy are imported at start-up, so a child without them fails before reading any
// request, after the binding has already removed its file.
constexpr std::string_view kDateOnlyHead = R"PY(#!/usr/bin/env python3
"""Date-only worker: runs the user function once per date and returns one record per stock code."""
import sys
import msgpack
import time
import struct
import math
import signal
import os
import traceback
import pandas as pd
import numpy as np
)PY";

// Each request calls the user function with the date alone, and it must return a list whose k-th
// Series holds factor k indexed by stock code. The records list every code seen in any Series, in
// first-seen order, each with expected_length values. Positions past the list, or not holding a
// Series, are NaN, and Series past expected_length are ignored. The general path turns labels into
// text and looks a code up as text, then as an integer when it is all digits, so label 600000
// matches code '600000'. A label repeated within one Series gives NaN.
constexpr std::string_view kDateOnlyBody = R"PY(



def signal_handler(signum, frame):
    sys.exit(0)


signal.signal(signal.SIGTERM, signal_handler)
signal.signal(signal.SIGINT, signal_handler)


_DUPLICATE = object()


def _label_values(series):
    # label -> value, with labels that occur more than once marked (their value is NaN)
    values = {}
    for label, value in zip(series.index, series.values):
        try:
            values[label] = _DUPLICATE if label in values else value
        except TypeError:
            pass
    return values


def _lookup(values, code):
    if code in values:
        return values[code]
    if code.isdigit():
        try:
            number = int(code)
        except ValueError:
            return None
        if number in values:
            return values[number]
    return None


def _fast_records(series_list, expected_length):
    # The common case at array speed: numeric Series whose labels are unique strings. Anything else
    # (integer labels, duplicates, objects) takes the general path below.
    present = [s for s in series_list if isinstance(s, pd.Series)]
    if not present:
        return None
    for s in present:
        if s.index.inferred_type != 'string' or not s.index.is_unique or s.dtype.kind not in 'fiub':
            return None
    codes = pd.Index(np.concatenate([s.index.to_numpy(dtype=object) for s in present])).unique()
    table = np.full((len(codes), expected_length), np.nan)
    for k in range(min(expected_length, len(series_list))):
        s = series_list[k]
        if isinstance(s, pd.Series):
            table[:, k] = s.reindex(codes).to_numpy(dtype=np.float64, na_value=np.nan)
    table[~np.isfinite(table)] = np.nan
    return [{'code': c, 'facs': row} for c, row in zip(codes.tolist(), table.tolist())]


def transpose_series_list(series_list, expected_length):
    fast = _fast_records(series_list, expected_length)
    if fast is not None:
        return fast
    codes = []
    seen = set()
    for item in series_list:
        if isinstance(item, pd.Series):
            for label in item.index:
                code = str(label)
                if code not in seen:
                    seen.add(code)
                    codes.append(code)
    tables = []
    for i in range(expected_length):
        if i < len(series_list) and isinstance(series_list[i], pd.Series):
            tables.append(_label_values(series_list[i]))
        else:
            tables.append(None)
    records = []
    for code in codes:
        facs = []
        for table in tables:
            if table is None:
                facs.append(float('nan'))
                continue
            value = _lookup(table, code)
            facs.append(float('nan') if value is None or value is _DUPLICATE else normalize_value(value))
        records.append({'code': code, 'facs': facs})
    return records


def main():
    global _busy
    print(f"🚀 Date-only worker started (PID: {os.getpid()})", file=sys.stderr)
    _start_heartbeats()
    _announce()
    while True:
        try:
            if health_manager.should_restart():
                sys.exit(1)
            message = read_message_with_timeout(30)
            if message is None:
                break
            try:
                task_data = msgpack.unpackb(message, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr)
                continue
            if not isinstance(task_data, dict):
                continue
            func_code = task_data['python_code']
            task = task_data['task']
            expected_length = task_data['expected_result_length']
            _announce()
            date = task['date']
            timestamp = int(time.time() * 1000)
            error = None
            _busy = True
            try:
                func = _load_user_function(func_code)
                output = func(date)
                if not isinstance(output, list):
                    raise ValueError(f"Expected list[pd.Series], got {type(output)}")
                records = transpose_series_list(output, expected_length)
                health_manager.record_task_success()
            except Exception as e:
                print(f"Task error for date={date}: {e}", file=sys.stderr)
                traceback.print_exc()
                records = []
                error = _error_text(e)
                health_manager.record_task_error()
            finally:
                _busy = False
            result = {'date': date, 'timestamp': timestamp, 'records': records}
            if error is not None:
                result['error'] = error
            reply = {'result': result}
            write_message(msgpack.packb(reply, use_bin_type=True))
        except KeyboardInterrupt:
            break
        except IOError:
            break
        except Exception as e:
            print(f"Worker error: {e}", file=sys.stderr)
            traceback.print_exc()
            health_manager.record_task_error()
            try:
                error_reply = {'result': {'date': 0, 'timestamp': int(time.time() * 1000), 'records': [],
                                          'error': _error_text(e)}}
                write_message(msgpack.packb(error_reply, use_bin_type=True))
            except Exception:
                break


if __name__ == '__main__':
    main()
    sys.exit(0)
)PY";

// The simple head imports no time, math or signal, because the persistent part is not appended to
// this script and its body starts no heartbeat thread.
constexpr std::string_view kSimpleHead = R"PY(#!/usr/bin/env python3
"""Simple worker: runs the user function for each task and acknowledges it with DONE."""
import sys
import msgpack
import struct
import os
import textwrap
import traceback
)PY";

// Each frame is a little-endian 32-bit length followed by a MessagePack body, read with blocking
// _read_exact. A zero length or the end of input ends the loop, and there is no idle limit. The
// function text is dedented and called with date and code, and its result is discarded. The
// acknowledgement is written at once, unbuffered: DONE, or FAILED with the error text's whitespace
// collapsed to single spaces so that a multi-line message stays on one line. A body that is not
// MessagePack, or lacks a key, raises outside the try and ends the process.
constexpr std::string_view kSimpleBody = R"PY(

def main():
    print(f"🚀 Simple worker started (PID: {os.getpid()})", file=sys.stderr, flush=True)
    while True:
        header = _read_exact(4)
        if header is None:
            break
        length = struct.unpack('<I', header)[0]
        if length == 0:
            break
        data = _read_exact(length)
        if data is None:
            break
        message = msgpack.unpackb(data, raw=False)
        func_code = textwrap.dedent(message['python_code'])
        task = message['task']
        date = task['date']
        code = task['code']
        ack = b"DONE\n"
        try:
            _load_user_function(func_code)(date, code)
        except Exception as e:
            print(f"❌ Worker任务失败: {date}, {code} -> {e}", file=sys.stderr, flush=True)
            traceback.print_exc()
            sys.stderr.flush()
            # A failed task is acknowledged with its reason on the same line.
            reason = " ".join(_error_text(e).split())
            ack = ("FAILED " + reason + "\n").encode("utf-8", "replace")
        _write_all(ack)


if __name__ == '__main__':
    main()
)PY";

// Replaces occurrences from left to right. The search resumes after the inserted text, so a
// replacement that itself contains `from` is never scanned again.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The shebang and docstring line of a head, the parent binding, then the rest of the head.
std::string with_binding(std::string_view head) {
    // Finds the line feed after the opening triple quote, which for each head ends the docstring
    // line. With no triple quote, both finds give npos and doc_end + 1 wraps to 0, so the binding
    // lands before the whole head, shebang included.
    std::size_t doc_end = head.find('\n', head.find('"""'));
    std::string text(head.substr(0, doc_end + 1));
    text.append(kParentBinding);
    text.append(head.substr(doc_end + 1));
    return text;
}

}  // namespace

// For other generated scripts that need the same first lines. The text is a compile-time constant,
// so the view stays valid for the whole life of the program.
std::string_view parent_binding() { return kParentBinding; }

// Unlike the other two scripts, this one is built afresh on every call, because the timeout is
// written into its text.
std::string queue_worker_script(std::uint64_t task_timeout) {
    std::string text = with_binding(kQueueHead);
    // The prelude takes os and sys from the head and moves the protocol to duplicated descriptors
    // before any user code runs. Writes go through _write_all under _frame_lock and loop over
    // partial writes. _read_exact returns None at the end of input, even after a partial read. The
    // heartbeat is the four bytes 0xff, sent bare with no length prefix. User functions are cached
    // under their exact text, and a new text clears the cache, so only one is kept. Without a
    // callable named user_function, the first public callable in the namespace's insertion order
    // is used, and imported functions count.
    text.append(kFramePrelude);
    // The persistent part needs struct, time and math from the head, and _FRAME_IN, _out and
    // _send_buffered from the prelude. A request is a little-endian 32-bit length and a body; a
    // zero length, or one above 100 MiB, queues None and drops every byte after it. The 30-second
    // idle limit applies only when no bytes are pending: a partial frame is finished with blocking
    // reads of 64 KiB or its remaining size, whichever is larger. The child restarts after 5
    // consecutive errors, 100 errors in all, or a resident size above 3072 MB.
    text.append(kPersistentCommon);
    // SIGTERM and SIGINT raise _WorkerShutdown, a BaseException that passes every except Exception
    // and ends the process with status 0. SIGALRM from the interval timer raises _TaskTimeout
    // inside the user function. _call_user_function re-raises those two, but turns any other
    // BaseException from user code, SystemExit included, into a task error with NaN values. A list
    // result keeps finite floats and normalises the rest, so [1.5, None, '2', inf] becomes [1.5,
    // nan, 2.0, nan]. A result that is not a list gives expected_length NaNs.
    text.append(kQueueBody);
    // Both placeholders, the default argument and the call in main, become the decimal number. A
    // task_timeout of 30 yields timeout=30, a 30-second interval timer per task. A value of 0 sets
    // no timer, since the body arms it only when timeout > 0.
    return replace_all(std::move(text), "__TASK_TIMEOUT__", std::to_string(task_timeout));
}

const std::string& date_only_worker_script() {
    // The text is built on the first call and kept for the life of the program; C++ runs that
    // initialisation once even when threads race. The date-only body ends on SIGTERM or SIGINT
    // through sys.exit(0), so the atexit hook still flushes held replies. It arms no per-task
    // timer, and it sets _busy itself so that heartbeats flow during the task.
    static const std::string text = with_binding(kDateOnlyHead) + std::string(kFramePrelude) +
                                    std::string(kPersistentCommon) + std::string(kDateOnlyBody);
    return text;
}

const std::string& simple_worker_script() {
    // Only the prelude and the simple body are joined; this body uses none of the persistent
    // part's names.
    static const std::string text = with_binding(kSimpleHead) + std::string(kFramePrelude) + std::string(kSimpleBody);
    return text;
}

}  // namespace qv::runner
