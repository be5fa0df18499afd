"""The shipped type information matches the built module and is found by a type checker."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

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
