"""A researcher's first minutes with quelvan, on small generated data."""
import inspect

import quelvan

print(f"quelvan: {len(quelvan.__all__)} functions and classes")

# Every function documents its signature; defaults show as "...".
print("sum_as_string(2, 3) =", quelvan.sum_as_string(2, 3))
print("signature:", inspect.signature(quelvan.sum_as_string))
help(quelvan.sum_as_string)
