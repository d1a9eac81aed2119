"""A researcher's first minutes with quelvan, on small generated data."""
import inspect

import quelvan

print(f"quelvan: {len(quelvan.__all__)} functions and classes")

# Every function documents its signature; defaults show as "...".
print("sum_as_string(2, 3) =", quelvan.sum_as_string(2, 3))
print("signature:", inspect.signature(quelvan.sum_as_string))
help(quelvan.sum_as_string)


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
