"""pyproject.toml is the one list of build and runtime requirements; requirements.txt (the project virtualenv's
list) repeats them line for line."""
import pathlib

import pytest

tomllib = pytest.importorskip("tomllib")

ROOT = pathlib.Path(__file__).resolve().parents[1]


def requirement_lines():
    lines = (ROOT / "requirements.txt").read_text().splitlines()
    return [l.strip() for l in lines if l.strip() and not l.lstrip().startswith("#")]


def test_requirements_txt_opens_with_the_runtime_dependencies_and_holds_the_build_requirements():
    meta = tomllib.loads((ROOT / "pyproject.toml").read_text())
    runtime = meta["project"]["dependencies"]
    lines = requirement_lines()
    assert lines[:len(runtime)] == runtime
    assert set(meta["build-system"]["requires"]) <= set(lines)
    names = {r.split(">")[0].split("=")[0].split("<")[0] for r in runtime}
    assert {"numpy", "pyarrow", "msgpack", "psutil", "pandas", "cloudpickle"} <= names
    assert {"scikit-build-core", "numpy", "pyarrow"} <= {r.split(">")[0] for r in meta["build-system"]["requires"]}
