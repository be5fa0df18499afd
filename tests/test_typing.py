"""The shipped type information matches the built module and is found by a type checker."""

from __future__ import annotations

import collections
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path
from typing import Any

import pytest

from support import UNUSED_HOST, UNUSED_PORT

MODULES = ["redis_main", "zenvik_log", "zenvik_ssh", "zenvik_var"]


def run(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def test_stubs_match_the_built_module() -> None:
    result = run("-m", "mypy.stubtest", *MODULES)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_user_program_is_checked_against_the_stubs(tmp_path: Path) -> None:
    program = tmp_path / "user.py"
    program.write_text(
        textwrap.dedent(
            """
            import redis_main

            store = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": 6379})
            size: int = store._get_size()
            store._set_list("k", (1, 2))  # a tuple is refused at run time, and here too
            """
        )
    )
    # Run from an empty folder so that the installed packages, not the source tree, are seen.
    result = run("-m", "mypy", "--no-incremental", str(program), cwd=tmp_path)
    assert result.returncode == 1, result.stdout
    assert 'Argument 2 to "_set_list" of "ZenvikRedisMain" has incompatible type' in result.stdout
    assert result.stdout.count("error:") == 1, result.stdout


# What a caller may hand the constructor, written as source text, and whether it is accepted. The
# type checker must accept exactly what the constructor accepts at run time.
ADDRESS = f"host={UNUSED_HOST!r}, port={UNUSED_PORT}"
CONFIGS: list[tuple[str, bool]] = [
    (f"dict({ADDRESS})", True),
    (f"{{'host': {UNUSED_HOST!r}, 'port': {UNUSED_PORT}}}", True),
    (f"collections.OrderedDict({ADDRESS})", True),
    (f"collections.UserDict({ADDRESS})", True),
    (f"[('host', {UNUSED_HOST!r}), ('port', {UNUSED_PORT})]", False),
    (f"types.MappingProxyType(dict({ADDRESS}))", False),
    ("None", False),
]


@pytest.mark.parametrize(("source", "accepted"), CONFIGS, ids=[c[0].split("(")[0] for c in CONFIGS])
def test_the_constructor_accepts_what_the_stub_allows_at_run_time(source: str, accepted: bool) -> None:
    from redis_main import ZenvikRedisMain

    config: Any = eval(source, {"collections": collections, "types": types})
    if accepted:
        ZenvikRedisMain(config)
    else:
        with pytest.raises((TypeError, AttributeError)):
            ZenvikRedisMain(config)


def test_the_checker_refuses_configurations_that_fail_at_run_time(tmp_path: Path) -> None:
    lines = ["import collections", "import types", "from redis_main import ZenvikRedisMain"]
    first = len(lines) + 1
    lines += [f"ZenvikRedisMain({source})" for source, _ in CONFIGS]
    program = tmp_path / "configs.py"
    program.write_text("\n".join(lines) + "\n")
    result = run("-m", "mypy", "--no-incremental", str(program), cwd=tmp_path)
    refused = {int(n) for n in re.findall(r"^configs\.py:(\d+): error:", result.stdout, re.M)}
    expected = {first + i for i, (_, accepted) in enumerate(CONFIGS) if not accepted}
    assert refused == expected, result.stdout
