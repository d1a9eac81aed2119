"""A researcher's first minutes with quelvan, on small generated data."""
import inspect

import quelvan

print(f"quelvan: {len(quelvan.__all__)} functions and classes")

# Every function documents its signature; defaults show as "...".
print("sum_as_string(2, 3) =", quelvan.sum_as_string(2, 3))
print("signature:", inspect.signature(quelvan.sum_as_string))
help(quelvan.sum_as_string)

# ---- Backup result store: move an old version-2 backup to the compact chunked version 4.
import os
import struct
import tempfile

import numpy as np

with tempfile.TemporaryDirectory() as tmp:
    v2 = os.path.join(tmp, "old_run.bin")
    n = 3  # factors per row
    rng = np.random.default_rng(0)
    rows = b""
    codes = ["000001", "600000", "300750", "688981"]
    for i in range(40):
        code = codes[i % 4].encode()
        facs = rng.normal(size=n)
        rows += struct.pack("<qQqII", 20240102 + i // 4, 0, 1700000000000 + i, n, len(code))
        rows += code.ljust(32, b"\0") + struct.pack("<%dd" % n, *facs) + struct.pack("<I", 0)
    header = struct.pack("<8sIQIII32s", b"QVBACKUP", 2, 40, 68 + 8 * n, n, 0, bytes(32))
    with open(v2, "wb") as f:
        f.write(header + rows)
    print("v2 file:", os.path.getsize(v2), "bytes")
    print("rows converted to v3:", quelvan.convert_backup_v2_to_v3_inplace(v2))
    v4 = os.path.join(tmp, "old_run_v4.bin")
    print("rows converted to v4:", quelvan.convert_backup_v3_to_v4(v2, v4, batch_size=16))
    print("v3 file:", os.path.getsize(v2), "bytes; v4 file:", os.path.getsize(v4), "bytes")

# ---------------------------------------------------------------- parallel task runner
# A feature function runs over (date, code) tasks in long-lived child interpreters; every row goes to a
# backup file, so a second call runs only what is missing.
import os
import sys
import tempfile

os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)


def day_features(date, code):
    import math
    seed = (date * 31 + int(code)) % 997
    return [math.sin(seed), math.cos(seed), seed / 997.0]


with tempfile.TemporaryDirectory() as tmp:
    backup = os.path.join(tmp, "features.bin")
    tasks = [[d, f"{c:06d}"] for d in (20240102, 20240103, 20240104) for c in range(1, 21)]
    first = quelvan.run_pools_queue(day_features, tasks, 4, backup, 3)
    again = quelvan.run_pools_queue(day_features, tasks, 4, backup, 3)  # resumes: nothing left to run
    print("run_pools_queue result:", first.shape, "columns: date, code, timestamp, 3 factors;",
          "second call:", again.shape)


# A per-date function returns one pandas Series per factor, indexed by stock code; every (date, code)
# becomes a row of the backup file.
def per_date_features(date):
    import numpy as np
    import pandas as pd
    codes = [f"{c:06d}" for c in range(1, 31)]
    rng = np.random.default_rng(date)
    ret = pd.Series(rng.normal(0, 0.02, len(codes)), index=codes)
    return [ret, ret.rank(pct=True)]


with tempfile.TemporaryDirectory() as tmp:
    backup = os.path.join(tmp, "per_date.bin")
    quelvan.run_pools_queue_date_only(per_date_features, [20240102, 20240103, 20240104], 2, backup, 2)
    rows = quelvan.run_pools_queue(day_features, [], 1, backup, 2)  # no task: reads the stored rows back
    print("run_pools_queue_date_only stored", rows.shape[0], "rows (3 dates x 30 codes)")
