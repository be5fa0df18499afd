"""The shipped type information matches the built module and is found by type checkers.

The user programs below are checked by mypy (``--strict``) and by pyright, each run once over
all of them for the whole test run (the two and stubtest at the same time, by whichever worker
asks first), from an empty folder so that the installed packages, not the source tree, are seen.
Each program is a table of lines with whether the checkers must accept them; a test compares the
lines each checker refused.
"""

from __future__ import annotations

import ast
import collections
import json
import re
import subprocess
import sys
import types
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from support import UNUSED_HOST, UNUSED_PORT, once_per_run

MODULES = ["redis_main", "zenvik_log", "zenvik_ssh", "zenvik_var"]
CHECKERS = ["mypy", "pyright"]

# What a caller may hand the constructor, written as source text, and whether it is accepted. The
# type checkers must accept exactly what the constructor accepts at run time.
ADDRESS = f"host={UNUSED_HOST!r}, port={UNUSED_PORT}"
CONFIGS: list[tuple[str, bool]] = [
    (f"dict({ADDRESS})", True),
    (f"{{'host': {UNUSED_HOST!r}, 'port': {UNUSED_PORT}}}", True),
    # Unknown keys are kept and ignored, so a literal with one is accepted.
    (f"{{'host': {UNUSED_HOST!r}, 'port': {UNUSED_PORT}, 'socket_timeout': 5}}", True),
    (f"collections.OrderedDict({ADDRESS})", True),
    (f"collections.UserDict({ADDRESS})", True),
    (f"[('host', {UNUSED_HOST!r}), ('port', {UNUSED_PORT})]", False),
    (f"types.MappingProxyType(dict({ADDRESS}))", False),
    ("None", False),
]

# decode_responses as a caller writes it, and whether it is accepted: the checkers must allow
# exactly the values the constructor accepts (1.0 is accepted too, but no type says "a float equal
# to 1" without also allowing 0.5, which is refused).
DECODE: list[tuple[str, bool]] = [
    ("True", True),
    ("False", True),
    ("1", True),
    ("0", True),
    ("None", True),
    ("'yes'", False),
    ("2", False),
]

# A configuration annotated with the exported Config: the known keys with their value types.
TYPED: list[tuple[str, bool]] = [
    ("{'host': 'h', 'port': 6379}", True),
    (
        "{'host': 'h', 'port': 6379, 'password': 'pw', 'database': 2, 'decode_responses': False, 'max_connections': 10}",
        True,
    ),
    (
        (
            "{'host': 'h', 'port': 6379, 'ssh': True, 'ssh_host': 'j', 'ssh_port': 22, 'ssh_user': 'u',"
            " 'ssh_password': None, 'ssh_rsa': pathlib.Path('k'), 'ssh_rsa_pwd': b'p',"
            " 'ssh_known_hosts': '~/.ssh/known_hosts', 'ssh_trust_unknown_host': False, 'ssh_max_connections': 8}"
        ),
        True,
    ),
    ("{'host': 'h', 'port': 6379, 'password': None, 'decode_responses': None}", True),
    ("{'host': 'h', 'port': 6379, 'pasword': 'pw'}", False),
    (
        (
            "{'host': 'h', 'port': 6379, 'username': 'app', 'ssl': True, 'ssl_ca_certs': pathlib.Path('ca.pem'),"
            " 'ssl_cert_reqs': 'required', 'socket_timeout': 5, 'socket_connect_timeout': 0.5,"
            " 'sentinel_service': 'main', 'sentinels': ['s2:26379', ('s3', 26379)], 'sentinel_ssl': False}"
        ),
        True,
    ),
    ("{'host': 'h', 'port': 6379, 'ssl': 'yes'}", False),
    ("{'host': 'h', 'port': 6379, 'ssl_cert_reqs': 'sometimes'}", False),
    ("{'host': 'h', 'port': 6379, 'max_connections': '10'}", False),
    ("{'host': 'h', 'port': 6379, 'ssh': 'false'}", False),
    ("{'host': 'h'}", False),
    ("{'port': 6379}", False),
    *((f"{{'host': 'h', 'port': 6379, 'decode_responses': {value}}}", accepted) for value, accepted in DECODE),
]


@dataclass(frozen=True)
class Program:
    """A user program: its lines, and for each checked line whether it must pass."""

    name: str
    head: list[str]
    lines: list[tuple[str, bool]]

    def source(self) -> str:
        return "\n".join([*self.head, *(line for line, _ in self.lines)]) + "\n"

    def refused_lines(self) -> set[int]:
        return {len(self.head) + 1 + i for i, (_, accepted) in enumerate(self.lines) if not accepted}


PROGRAMS = [
    Program(
        "user",
        ["import redis_main", "", 'store = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": 6379})'],
        [
            ("size: int = store._get_size()", True),
            ('store._set_list("k", (1, 2))  # a tuple is refused at run time, and here too', False),
        ],
    ),
    Program(
        "configs",
        ["import collections", "import types", "from redis_main import ZenvikRedisMain"],
        [(f"ZenvikRedisMain({source})", accepted) for source, accepted in CONFIGS],
    ),
    Program(
        "typed",
        [
            "from __future__ import annotations",
            "import pathlib",
            "from typing import TYPE_CHECKING, Any",
            "from redis_main import ZenvikRedisMain",
            "if TYPE_CHECKING:",
            "    from redis_main import Config",
            "def from_config(config: Config) -> ZenvikRedisMain:",
            "    return ZenvikRedisMain(config)",
            "def from_any(config: dict[str, Any]) -> ZenvikRedisMain:",
            "    return ZenvikRedisMain(config)",
        ],
        [(f"c{i}: Config = {source}", accepted) for i, (source, accepted) in enumerate(TYPED)],
    ),
]


@dataclass
class Checked:
    stubtest: tuple[int, str]  # exit code, output
    outputs: dict[str, str]  # checker: its output
    refused: dict[str, dict[str, set[int]]]  # checker: program name: lines with an error


def _refused_by_mypy(output: str) -> dict[str, set[int]]:
    found: dict[str, set[int]] = collections.defaultdict(set)
    for name, line in re.findall(r"^(\w+)\.py:(\d+): error:", output, re.M):
        found[name].add(int(line))
    return found


def _refused_by_pyright(output: str) -> dict[str, set[int]]:
    found: dict[str, set[int]] = collections.defaultdict(set)
    for diagnostic in json.loads(output)["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            found[Path(diagnostic["file"]).stem].add(diagnostic["range"]["start"]["line"] + 1)
    return found


@pytest.fixture(scope="module")
def checked(tmp_path_factory: pytest.TempPathFactory) -> Checked:
    done = once_per_run(tmp_path_factory, "typing", lambda: _run_checkers(tmp_path_factory.mktemp("typing")))
    return Checked(
        stubtest=(done["stubtest"][0], done["stubtest"][1]),
        outputs={name: done[name][1] for name in CHECKERS},
        refused={"mypy": _refused_by_mypy(done["mypy"][1]), "pyright": _refused_by_pyright(done["pyright"][1])},
    )


def _run_checkers(folder: Path) -> dict[str, tuple[int, str]]:
    """Runs stubtest, and mypy and pyright over the programs, at the same time: the exit code
    and the output of each."""
    files = []
    for program in PROGRAMS:
        path = folder / f"{program.name}.py"
        path.write_text(program.source())
        files.append(path.name)
    commands = {
        "stubtest": ([sys.executable, "-m", "mypy.stubtest", *MODULES], None),
        "mypy": ([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *files], folder),
        "pyright": ([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *files], folder),
    }
    running = {
        name: subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name, (command, cwd) in commands.items()
    }
    done = {}
    for name, process in running.items():
        with process:
            stdout, stderr = process.communicate(timeout=300)
        done[name] = (process.returncode, stdout + stderr if name == "stubtest" else stdout)
        # 1 is the checker's verdict "errors found"; anything else means it did not run.
        assert process.returncode in (0, 1), stdout + stderr
    return done


# The tests that read the checkers' verdicts wait for stubtest, mypy and pyright over the installed
# package (about 10 s of three processes, once per run): heavy by design.
CHECKERS_RUN = pytest.mark.slow


@CHECKERS_RUN
def test_stubs_match_the_built_module(checked: Checked) -> None:
    assert checked.stubtest[0] == 0, checked.stubtest[1]


@CHECKERS_RUN
@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("program", PROGRAMS, ids=[p.name for p in PROGRAMS])
def test_a_checker_refuses_exactly_what_fails(checked: Checked, checker: str, program: Program) -> None:
    assert checked.refused[checker][program.name] == program.refused_lines(), checked.outputs[checker]


@CHECKERS_RUN
def test_mypy_names_the_refused_argument(checked: Checked) -> None:
    assert 'Argument 2 to "_set_list" of "ZenvikRedisMain" has incompatible type' in checked.outputs["mypy"]


@pytest.mark.parametrize(("source", "accepted"), CONFIGS, ids=[c[0].split("(")[0] for c in CONFIGS])
def test_the_constructor_accepts_what_the_stub_allows_at_run_time(source: str, accepted: bool) -> None:
    from redis_main import ZenvikRedisMain

    config: Any = eval(source, {"collections": collections, "types": types})
    if accepted:
        ZenvikRedisMain(config)
    else:
        with pytest.raises((TypeError, AttributeError)):
            ZenvikRedisMain(config)


@pytest.mark.parametrize(("value", "accepted"), DECODE, ids=[v for v, _ in DECODE])
def test_the_constructor_accepts_the_decode_responses_the_stub_allows(value: str, accepted: bool) -> None:
    from redis_main import ZenvikRedisMain

    config = {"host": UNUSED_HOST, "port": UNUSED_PORT, "decode_responses": ast.literal_eval(value)}
    if accepted:
        ZenvikRedisMain(config)
    else:
        with pytest.raises(Exception, match="decode_responses"):
            ZenvikRedisMain(config)


def test_each_config_key_carries_a_docstring_of_its_own() -> None:
    # Editors show the string after a TypedDict key as that key's documentation, so a key without
    # one shows nothing, and a text that slipped by one line documents the wrong key.
    import redis_main

    stub = Path(redis_main.__file__).parent / "redis_main-stubs" / "__init__.pyi"  # the installed one
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    config = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Config")
    body = config.body[1:]  # after the class docstring
    documented: dict[str, str | None] = {}
    for statement, following in zip(body, [*body[1:], None], strict=True):
        if not isinstance(statement, ast.AnnAssign):
            continue
        assert isinstance(statement.target, ast.Name)
        text = None
        if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
            text = following.value.value
        documented[statement.target.id] = text
    assert {"host", "port", "ssh", "ssh_max_connections"} <= documented.keys()
    assert [key for key, text in documented.items() if not text] == []
    texts = list(documented.values())
    assert [key for key, text in documented.items() if texts.count(text) > 1] == []
