"""The library search path (RUNPATH or RPATH) an ELF binary carries, as `readelf -d` shows it."""
import pathlib
import re
import subprocess


def runpath_entries(binary: pathlib.Path) -> list:
    dyn = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True, text=True).stdout
    entries = []
    for line in dyn.splitlines():
        m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", line)
        if m:
            entries += [e for e in m.group(1).split(":") if e]
    return entries
