#!/usr/bin/env python3
"""Prints how many of the module's 286 names are registered, and which are still missing."""
import pathlib
import sys

import quelvan

order = (pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "registration_order.txt").read_text().split()
present = set(quelvan.__all__)
missing = [n for n in order if n not in present]
print(f"{len(order) - len(missing)} of {len(order)} names registered")
if missing and "--quiet" not in sys.argv:
    print("missing:")
    for n in missing:
        print("  " + n)
