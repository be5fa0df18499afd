"""Every ``python`` example of the user's pages runs as shown, each in a fresh interpreter: the
README, CONTRIBUTING.md and every page under docs/.

The examples address Redis as ``127.0.0.1:6379``; the test swaps in the address of the throwaway
server (the password-protected one for an example that gives a password) and changes nothing
else. The connection examples name their servers by port: 6380 is a TLS server, 6390 one that
wants a client certificate, 6381 one with the ACL user ``app``, 26379 to 26381 the Sentinels of a
group; the files ``ca.pem``, ``client.pem`` and ``client.key`` they name are put in their working
folder. The SSH example runs against a throwaway sshd, with ``HOME`` pointing at a folder whose
``.ssh`` holds the key and the known-hosts file it names. A comment ``# → text`` states a line the
example prints; an example with such comments must print exactly those lines, in order. Examples
run with every warning turned into an error and must write nothing to stderr.
"""

from __future__ import annotations

import os
import re
import shutil
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import TLSFiles
from redis_server import RedisServer
from sentinel_group import SentinelGroup
from ssh_servers import OpenSSHServer, SSHServerError, keygen
from support import ConfigFactory, run_script

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
PRINTED = re.compile(r"#\s*→ (.*)$", re.M)
PASSPHRASE = "readme-passphrase"
PLACEHOLDER = '"…"'


@dataclass(frozen=True)
class Example:
    page: str
    number: int
    code: str

    @property
    def uses_ssh(self) -> bool:
        """Whether it opens a tunnel: an example that only shows a refusal names no SSH server."""
        return '"jump.example.org"' in self.code

    @property
    def uses_password(self) -> bool:
        return '"password": ' + PLACEHOLDER in self.code

    @property
    def printed(self) -> list[str]:
        return PRINTED.findall(self.code)


def examples() -> list[Example]:
    found = [
        Example(page.relative_to(ROOT).as_posix(), n, code)
        for page in PAGES
        for n, code in enumerate(BLOCK.findall(page.read_text(encoding="utf-8")), 1)
    ]
    assert any(example.page == "README.md" for example in found), "the README has no python example"
    return found


def replaced(code: str, old: str, new: str) -> str:
    """``code`` with every ``old`` replaced; the example must contain it."""
    assert old in code, f"the example no longer contains {old!r}"
    return code.replace(old, new)


def example_id(example: Example) -> str:
    first = next(line for line in example.code.splitlines() if line and not line.startswith(("import", "from")))
    return f"{example.page}:{example.number}:{first[:40]}"


@pytest.fixture(scope="module")
def readme_sshd(tmp_path_factory: pytest.TempPathFactory) -> tuple[OpenSSHServer, Path]:
    """A throwaway sshd, and a home folder whose .ssh holds the examples' key (locked with
    PASSPHRASE) and a known-hosts file listing the server."""
    home = tmp_path_factory.mktemp("readme-home")
    (home / ".ssh").mkdir(mode=0o700)
    try:
        key = keygen(home / ".ssh" / "id_ed25519", passphrase=PASSPHRASE)
        server = OpenSSHServer(tmp_path_factory.mktemp("readme-sshd"), [key]).start()
    except SSHServerError as exc:
        pytest.fail(f"cannot start sshd for the SSH examples: {exc}", pytrace=False)
    (home / ".ssh" / "known_hosts").write_text(server.known_hosts_line())
    yield server, home
    server.stop()


# The servers of the connection examples, by the port an example names.
SERVERS = {6380: "tls_server", 6390: "mtls_server", 6381: "acl_server"}


@pytest.fixture(scope="module")
def readme_sentinels(tmp_path_factory: pytest.TempPathFactory) -> Iterator[SentinelGroup]:
    with SentinelGroup(tmp_path_factory.mktemp("readme-sentinels")) as group:
        yield group


def with_connection_servers(code: str, request: pytest.FixtureRequest, folder: Path) -> str:
    """``code`` with the ports of the connection examples replaced by those of the test's servers,
    and the TLS files it names in ``folder``."""
    if '"ca.pem"' in code:
        files: TLSFiles = request.getfixturevalue("tls")
        shutil.copy(files.ca, folder / "ca.pem")
        shutil.copy(files.client.cert, folder / "client.pem")
        shutil.copy(files.client.key, folder / "client.key")
    for port, fixture in SERVERS.items():
        if f'"port": {port}' in code:
            server: RedisServer = request.getfixturevalue(fixture)
            code = code.replace(f'"port": {port}', f'"port": {server.port}')
    if '"port": 26379' in code:
        group: SentinelGroup = request.getfixturevalue("readme_sentinels")
        (_, first), (_, second), (_, third) = group.sentinels
        code = replaced(code, '"port": 26379', f'"port": {first}')
        code = replaced(code, '"127.0.0.1:26380"', f'"127.0.0.1:{second}"')
        code = replaced(code, '["127.0.0.1", 26381]', f'["127.0.0.1", {third}]')
    return code


@pytest.mark.parametrize("example", examples(), ids=example_id)
def test_readme_example_runs_as_shown(
    example: Example,
    flush: RedisServer,
    make_auth_config: ConfigFactory,
    request: pytest.FixtureRequest,
    tmp_path: Path,
) -> None:
    code, home = example.code, tmp_path
    code = with_connection_servers(code, request, tmp_path)
    if example.uses_password:
        auth = make_auth_config()
        code = replaced(code, '"port": 6379', f'"port": {auth["port"]}')
        code = replaced(code, '"password": ' + PLACEHOLDER, f'"password": {auth["password"]!r}')
    elif "6379" in code:
        code = replaced(code, '"port": 6379', f'"port": {flush.port}')
    if example.uses_ssh:
        sshd, home = request.getfixturevalue("readme_sshd")
        code = replaced(code, '"jump.example.org"', f'"127.0.0.1", "ssh_port": {sshd.port}')
        code = replaced(code, '"deploy"', '"root"')
        if '"ssh_rsa_pwd": ' + PLACEHOLDER in code:
            code = code.replace('"ssh_rsa_pwd": ' + PLACEHOLDER, f'"ssh_rsa_pwd": {PASSPHRASE!r}')
    assert PLACEHOLDER not in code, "a placeholder that the test does not fill"

    # The user's environment: no import path of the tests' (what a sanitizer run preloads stays).
    user_env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    user_env.update(HOME=str(home), PYTHONIOENCODING="utf-8")
    done = run_script(code, flags=["-W", "error"], env=user_env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    if example.printed:
        assert done.stdout.splitlines() == example.printed
