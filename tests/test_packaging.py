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


def test_installed_binaries_search_only_beside_themselves():
    """An absolute search path would point into the build's (temporary) environment after `pip install .`."""
    import shutil
    import sys

    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        from check_runpath import runpath_entries
    finally:
        sys.path.pop(0)
    import quelvan

    site = pathlib.Path(quelvan.__file__).resolve().parent
    for binary in (pathlib.Path(quelvan.__file__), site / "libquelvan_parquet.so", site / "quelvan_worker"):
        entries = runpath_entries(binary)
        assert entries and all(e.startswith("$ORIGIN") for e in entries), (binary.name, entries)


def test_the_demo_imports_only_what_pip_install_brings():
    """examples/demo.py (and the tools/ modules it uses) must run on the declared runtime dependencies."""
    import ast
    import sys

    meta = tomllib.loads((ROOT / "pyproject.toml").read_text())
    declared = {r.split(">")[0].split("=")[0].split("<")[0].strip() for r in meta["project"]["dependencies"]}
    tools = {p.stem for p in (ROOT / "tools").glob("*.py")}
    allowed = declared | tools | set(sys.stdlib_module_names) | {"quelvan", "__future__"}
    files = [ROOT / "examples" / "demo.py"]
    seen, imported = set(), {}
    while files:
        path = files.pop()
        if path in seen:
            continue
        seen.add(path)
        for node in ast.walk(ast.parse(path.read_text())):
            names = [a.name for a in node.names] if isinstance(node, ast.Import) else \
                [node.module] if isinstance(node, ast.ImportFrom) and node.module and not node.level else []
            for name in names:
                top = name.split(".")[0]
                imported.setdefault(top, path.name)
                if top in tools:
                    files.append(ROOT / "tools" / f"{top}.py")
    assert {m: f for m, f in imported.items() if m not in allowed} == {}
