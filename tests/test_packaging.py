"""Packaging: a plain ``pip install`` of a checkout builds outside it, so a read-only checkout
installs; the published metadata asks only for what users need."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# What the build reads: the files of the sdist.
SOURCES = ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src", "python"]

# In a mount namespace of its own, the copy is mounted read-only onto itself; only this command
# sees that mount, and it goes away with the command.
READ_ONLY = 'mount --bind -o ro "$1" "$1" && shift && exec "$@"'


def _snapshot(folder: Path) -> dict[str, tuple[int, int]]:
    return {str(path.relative_to(folder)): (path.stat().st_size, path.stat().st_mtime_ns) for path in folder.rglob("*")}


def _read_only_mount_works(folder: Path) -> bool:
    probe = subprocess.run(
        ["unshare", "--mount", "sh", "-c", READ_ONLY, "sh", str(folder), "touch", str(folder / "probe")],
        capture_output=True,
        text=True,
    )
    return probe.returncode != 0 and "Read-only file system" in probe.stderr


@pytest.mark.slow
def test_pip_install_writes_nothing_into_the_checkout(tmp_path: Path) -> None:
    checkout, target = tmp_path / "checkout", tmp_path / "site"
    checkout.mkdir()
    for name in SOURCES:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, checkout / name, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        else:
            shutil.copy2(source, checkout / name)
    install = [sys.executable, "-m", "pip", "install", "--no-deps", "--quiet", "--target", str(target), str(checkout)]
    # Where no read-only mount can be made (not root), the copy stays writable and the snapshot
    # below still shows whether the build wrote into it.
    if shutil.which("unshare") and _read_only_mount_works(checkout):
        install = ["unshare", "--mount", "sh", "-c", READ_ONLY, "sh", str(checkout), *install]
    before = _snapshot(checkout)
    # The build tools must not run with what a sanitizer run preloads into the interpreter.
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    done = subprocess.run(install, env=env, capture_output=True, text=True, timeout=600)

    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    assert list(target.glob("redis_main.cpython-313-*.so")), sorted(p.name for p in target.iterdir())
    assert _snapshot(checkout) == before


def test_published_metadata_lists_only_what_users_need() -> None:
    # The test, lint and benchmark tools are dependency groups of the checkout, which a wheel's
    # metadata does not carry; the one extra is redis-py's faster parser.
    from importlib import metadata

    installed = metadata.metadata("redis_main")
    assert installed.get_all("Provides-Extra") == ["hiredis"]
    names = sorted(
        requirement.split(";")[0].split("<")[0].split(">")[0] for requirement in metadata.requires("redis_main") or []
    )
    assert names == ["cryptography", "hiredis", "paramiko", "redis"]


def test_the_checkers_and_ruff_are_pinned_to_one_release() -> None:
    # A new release of a type checker or of ruff brings new checks, which would fail the typing
    # tests or the lint step of a checkout that has not changed; cibuildwheel's stubtest runs the
    # mypy of the checkout.
    import re
    import tomllib

    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    groups = project["dependency-groups"]
    listed = [r for name in ("test", "typecheck", "lint") for r in groups[name] if isinstance(r, str)]
    listed += project["tool"]["cibuildwheel"]["test-requires"]
    tools = [r for r in listed if re.match(r"(mypy|pyright|ruff)\b", r)]
    assert sorted(re.split(r"\W", r)[0] for r in tools) == ["mypy", "mypy", "pyright", "ruff"]
    assert [r for r in tools if not re.fullmatch(r"[a-z]+==[0-9.]+", r)] == []
    assert len({r for r in tools if r.startswith("mypy")}) == 1
