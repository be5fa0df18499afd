"""Host keys: the SSH server's key must be known (or trusted on first contact, when asked), and the
known-hosts file is read as OpenSSH reads it: its lines and markers side by side with OpenSSH's
own ``ssh``, host patterns that a regular expression would take exponential time over, large
files, an unreadable file, a server with two keys, and a host key changed under a running
tunnel. Against Debian's sshd on loopback, on both engines unless a test is about one of them."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import logging
import re
import subprocess
import textwrap
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
from ssh_servers import HOST, OpenSSHServer, SSHServerError, find_tool
from ssh_support import (
    HANG_GUARD,
    Keys,
    SSHConfig,
    bounded,
    logged_in_again,
    patient,
    wait_until,
)
from support import run_script
from zenvik_ssh import (
    ZenvikSSHConnectError,
    ZenvikSSHHostKeyError,
)
from zenvik_ssh.hostkeys import KnownHosts

from redis_main import ZenvikRedisMain

# -- what OpenSSH's ssh trusts --------------------------------------------------------------------


def _public(path: Path) -> tuple[str, str]:
    kind, data = Path(f"{path}.pub").read_text().split()[:2]
    return kind, data


def _name(server: OpenSSHServer) -> str:
    return f"[{HOST}]:{server.port}"


def ssh_trusts(server: OpenSSHServer, config: dict[str, Any], known: Path, alias: str | None = None) -> bool:
    """Whether OpenSSH's ssh, with strict host key checking, logs in to ``server`` with ``known``
    as its only known-hosts file. The host key is looked up under ``alias`` (``[host]:port``
    when None): naming it switches off ssh's second look under the bare host name for a port
    other than 22, which the tunnel does not make."""
    ssh = find_tool("ssh", "openssh-client", "/usr/bin/ssh")
    options = {
        "StrictHostKeyChecking": "yes",
        "UserKnownHostsFile": str(known),
        "GlobalKnownHostsFile": "/dev/null",
        "HostKeyAlias": alias or _name(server),
        "BatchMode": "yes",
        "UpdateHostKeys": "no",
        "CheckHostIP": "no",
        "IdentitiesOnly": "yes",
        "IdentityAgent": "none",
        "ConnectTimeout": "10",
    }
    command = [ssh, "-F", "/dev/null", "-p", str(server.port), "-i", config["ssh_rsa"]]
    for option, value in options.items():
        command += ["-o", f"{option}={value}"]
    result = subprocess.run([*command, f"{config['ssh_user']}@{HOST}", "true"], capture_output=True, timeout=60)
    return result.returncode == 0


def _reader_only(engine: str) -> None:
    if engine != "paramiko":
        pytest.skip("about the known-hosts reader of the paramiko engine (ssh reads the file itself)")


# -- host keys ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("listed", "trust", "refusal"),
    [
        pytest.param("the server's key", None, None, id="known"),
        pytest.param(
            "nothing",
            None,
            r"presented (the|an) ssh-ed25519 host key( SHA256:\S+)?, which is not in the "
            r"known hosts file \S+known_hosts: add",
            id="unknown",
        ),
        pytest.param(
            None,
            None,
            r"is not in the known hosts file \S+known_hosts \(the file does not exist\)",
            id="no known hosts file",
        ),
        pytest.param("nothing", True, None, id="unknown, trusted"),
        pytest.param(
            "another key",
            None,
            r"but the known hosts file \S+ lists (SHA256:\S+|another key) for it: .*a man "
            r"in the middle",
            id="changed",
        ),
        pytest.param("another key", True, r"a man in the middle", id="changed, trust does not help"),
    ],
)
def test_host_key_must_be_known(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    keys: Keys,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    listed: str | None,
    trust: bool | None,
    refusal: str | None,
) -> None:
    known = tmp_path / "known_hosts"
    if listed is not None:
        line = {
            "the server's key": sshd.known_hosts_line(),
            "nothing": "",
            "another key": f"[{HOST}]:{sshd.port} {Path(f'{keys.stranger}.pub').read_text()}",
        }[listed]
        known.write_text(line)
    config = ssh_config(ssh_known_hosts=str(known), ssh_trust_unknown_host=trust)
    with caplog.at_level(logging.INFO):
        if refusal is None:
            store = ZenvikRedisMain(config)
            store._set("k", "v")
            assert store._get("k") == "v"
        else:
            with pytest.raises(ZenvikSSHHostKeyError, match=refusal):
                ZenvikRedisMain(config)
    trusted = [r.getMessage() for r in caplog.records if "trusting the unknown" in r.getMessage()]
    if listed == "nothing" and trust:
        assert trusted == [
            (
                f"trusting the unknown ssh-ed25519 host key {_fingerprint(sshd)} of the SSH server "
                f"{HOST}:{sshd.port} (ssh_trust_unknown_host)"
            )
        ]
    else:
        assert trusted == []
    if listed is not None:
        assert known.read_text() == line  # the file is never written


def _fingerprint(server: OpenSSHServer) -> str:
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    out = subprocess.run(
        [tool, "-l", "-f", f"{server.host_key}.pub"], capture_output=True, text=True, check=True, timeout=30
    )
    return out.stdout.split()[1]


@pytest.mark.parametrize("present", [True, False])
def test_default_known_hosts_is_the_users(
    ssh_config: SSHConfig, sshd: OpenSSHServer, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, present: bool
) -> None:
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    if present:
        (home / ".ssh" / "known_hosts").write_text(sshd.known_hosts_line())
    monkeypatch.setenv("HOME", str(home))
    config = ssh_config()
    del config["ssh_known_hosts"]
    if present:
        ZenvikRedisMain(config)._set("k", "v")
    else:
        with pytest.raises(ZenvikSSHHostKeyError, match=f"not in the known hosts file {home}/.ssh/known_hosts "):
            ZenvikRedisMain(config)


# -- the known-hosts file, read as OpenSSH reads it -----------------------------------------------


def _key_text(path: Path) -> str:
    kind, data = Path(f"{path}.pub").read_text().split()[:2]
    return f"{kind} {data}"


def _hashed_by_keygen(line: str, tmp: Path) -> str:
    """``line`` with its host name hashed by ssh-keygen -H."""
    path = tmp / "to_hash"
    path.write_text(line)
    tool = find_tool("ssh-keygen", "openssh-client", "/usr/bin/ssh-keygen")
    subprocess.run([tool, "-H", "-f", str(path)], capture_output=True, check=True, timeout=30)
    return path.read_text()


UNKNOWN = r"host key SHA256:\S+, which is not in the known hosts file"
KNOWN_HOSTS_CASES: list[Any] = [
    pytest.param(
        lambda server, ours, stranger, tmp: [
            "# a comment, then lines of other kinds and lines that are not entries at all",
            f"@cert-authority *.example.org {stranger}",
            f"@revoked other.example.org {stranger}",
            "too-few fields",
            f"[{HOST}]:{server.port} ssh-ed25519 !!!not-base64!!!",
            f"@trusted [{HOST}]:{server.port} {ours}",
            f"[{HOST}]:{server.port} {ours}",
        ],
        None,
        "skipped 3 line(s) that are not host key entries (line 4, 5, 6)",
        id="markers and malformed lines",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {ours}", f"@revoked * {ours}"],
        r"host key SHA256:\S+, which the known hosts file \S+ marks as revoked",
        None,
        id="revoked",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"@cert-authority [{HOST}]:{server.port} {ours}"],
        UNKNOWN,
        None,
        id="a certificate authority is not a host key",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[127.0.0.?]:{server.port} {ours}"], None, None, id="? wildcard"
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"other.example.org,[*]:{server.port} {ours}"],
        None,
        None,
        id="* wildcard in a list",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[*]:{server.port},![{HOST}]:{server.port} {ours}"],
        UNKNOWN,
        None,
        id="negated",
    ),
    pytest.param(lambda server, ours, stranger, tmp: [f"[{HOST}]:1 {ours}"], UNKNOWN, None, id="another port"),
    pytest.param(
        lambda server, ours, stranger, tmp: [_hashed_by_keygen(f"[{HOST}]:{server.port} {ours}\n", tmp).strip()],
        None,
        None,
        id="hashed name",
    ),
    pytest.param(
        lambda server, ours, stranger, tmp: [f"[{HOST}]:{server.port} {stranger.replace('ed25519', 'rsa', 1)}"],
        UNKNOWN,
        "skipped 1 line(s)",
        id="key type not the key's",
    ),
]


@pytest.mark.parametrize(("lines", "refusal", "warning"), KNOWN_HOSTS_CASES)
def test_known_hosts_lines(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    keys: Keys,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    lines: Callable[..., list[str]],
    refusal: str | None,
    warning: str | None,
    engine: str,
) -> None:
    if engine != "paramiko":
        pytest.skip("about the known-hosts reader of the paramiko engine (ssh reads the file itself)")
    known = tmp_path / "known_hosts"
    text = "\n".join(lines(sshd, _key_text(sshd.host_key), _key_text(keys.stranger), tmp_path)) + "\n"
    known.write_text(text)
    config = ssh_config(ssh_known_hosts=str(known))
    with caplog.at_level(logging.INFO, logger="zenvik.ssh"):
        if refusal is None:
            ZenvikRedisMain(config)._set("k", "v")
        else:
            with pytest.raises(ZenvikSSHHostKeyError, match=refusal):
                ZenvikRedisMain(config)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if warning is None:
        assert warnings == []
    else:
        (shown,) = warnings
        assert shown.startswith(f"known hosts file {known}: ") and warning in shown, shown
    assert known.read_text() == text


@pytest.fixture(scope="session")
def two_key_sshd(tmp_path_factory: pytest.TempPathFactory, keys: Keys) -> Iterator[OpenSSHServer]:
    """An sshd with an Ed25519 and an RSA host key."""
    try:
        server = OpenSSHServer(tmp_path_factory.mktemp("sshd-two-keys"), [keys.plain], rsa_host_key=True)
    except SSHServerError as exc:
        pytest.fail(str(exc), pytrace=False)
    try:
        server.start()
    except SSHServerError as exc:
        pytest.fail(f"cannot start sshd for the tests: {exc}", pytrace=False)
    yield server
    server.stop()


@pytest.mark.parametrize("listed", ["rsa", "ed25519", "both"])
def test_the_server_shows_the_key_that_is_listed(
    ssh_config: SSHConfig, two_key_sshd: OpenSSHServer, tmp_path: Path, listed: str
) -> None:
    assert two_key_sshd.rsa_host_key is not None
    known = tmp_path / "known_hosts"
    lines = {
        "rsa": two_key_sshd.known_hosts_line(two_key_sshd.rsa_host_key),
        "ed25519": two_key_sshd.known_hosts_line(),
        "both": two_key_sshd.known_hosts_line(two_key_sshd.rsa_host_key) + two_key_sshd.known_hosts_line(),
    }
    known.write_text(lines[listed])
    store = ZenvikRedisMain(ssh_config(server=two_key_sshd, ssh_known_hosts=str(known)))
    store._set("k", "v")
    assert store._get("k") == "v"


def test_an_unreadable_known_hosts_file_is_a_host_key_error(ssh_config: SSHConfig, tmp_path: Path) -> None:
    with pytest.raises(ZenvikSSHHostKeyError, match=r"^cannot read the known hosts file \S+: Is a directory$"):
        ZenvikRedisMain(ssh_config(ssh_known_hosts=str(tmp_path)))


# -- known-hosts lines, side by side with ssh -----------------------------------------------------

# {N} is the server's name ([127.0.0.1]:port), {T} {B} the type and base64 of its host key ({B1}
# {B2} its two halves), {O} another host. Each case was run through ssh -o StrictHostKeyChecking=yes (the test does so
# again): True where ssh trusts the key.
LINES: list[Any] = [
    pytest.param("{N} {T} {B}\n", True, id="plain"),
    pytest.param("{N}\t{T}\t\t{B} a comment", True, id="tabs, no final newline"),
    pytest.param("  \t{N} {T} {B}\r\n", True, id="leading blanks, crlf"),
    pytest.param("{N} {T} {B}\0comment\n", True, id="a NUL ends the line"),
    pytest.param("{N}\0{T} {B}\n", True, id="a NUL right after the host names"),
    pytest.param("{N} {T} {B1}\r{B2}\n", True, id="carriage return inside the key"),
    pytest.param("{N} {T} {B1}\x0c{B2}\n", True, id="form feed inside the key"),
    pytest.param("{N} {T} {B1}\0{B2}\n", False, id="NUL inside the key"),
    pytest.param("\x0c{N} {T} {B}\n", False, id="leading form feed"),
    pytest.param("\x1c{N} {T} {B}\n", False, id="leading file separator"),
    pytest.param("\xa0{N} {T} {B}\n", False, id="leading no-break space"),
    pytest.param("{O} {T} {B} note\x0c{N} {T} {B}\n", False, id="form feed in another host's comment"),
    pytest.param("{O} {T} {B} note\x0b{N} {T} {B}\n", False, id="vertical tab in another host's comment"),
    pytest.param("{O} {T} {B} note\r{N} {T} {B}\n", False, id="carriage return in another host's comment"),
    pytest.param("{O} {T} {B} note\x1c{N} {T} {B}\n", False, id="file separator in another host's comment"),
    pytest.param("{O} {T} {B} note\x1d{N} {T} {B}\n", False, id="group separator in another host's comment"),
    pytest.param("{O} {T} {B} note\x1e{N} {T} {B}\n", False, id="record separator in another host's comment"),
    pytest.param("{O} {T} {B} note\x85{N} {T} {B}\n", False, id="NEL in another host's comment"),
    pytest.param("{O} {T} {B} note\u2028{N} {T} {B}\n", False, id="line separator in another host's comment"),
    pytest.param("{O} {T} {B} note\u2029{N} {T} {B}\n", False, id="paragraph separator in another host's comment"),
    pytest.param("# note\x0c{N} {T} {B}\n", False, id="form feed in a comment line"),
    pytest.param("# note\x85{N} {T} {B}\n", False, id="NEL in a comment line"),
    pytest.param("{N}\xa0{T} {B}\n", False, id="no-break space after the host names"),
    pytest.param("{N} {T}\xa0{B}\n", False, id="no-break space after the key type"),
    pytest.param("{N}\x0c{T} {B}\n", False, id="form feed after the host names"),
    pytest.param("{N} {T}\x0b{B}\n", False, id="vertical tab after the key type"),
    pytest.param("{N} {T} {B}\xa0comment\n", False, id="no-break space after the key"),
    pytest.param("{N} {T} {B}\x1ccomment\n", False, id="file separator after the key"),
    pytest.param("#{N} {T} {B}\n", False, id="commented out"),
    pytest.param("{N} #{T} {B}\n", False, id="comment where the type is"),
    pytest.param("@revoked\t{N} {T} {B}\n{N} {T} {B}\n", True, id="a marker ended by a tab is a wrong marker"),
    pytest.param("@revoked\xa0{N} {T} {B}\n{N} {T} {B}\n", True, id="a marker ended by a no-break space"),
    pytest.param("@revoked @revoked {N} {T} {B}\n{N} {T} {B}\n", True, id="two markers"),
    pytest.param("{N} {T} {B} note\x0c@revoked {N} {T} {B}\n", True, id="a revocation in a comment"),
    pytest.param("@revoked {N} {T} {B}\n{N} {T} {B}\n", False, id="revoked"),
    pytest.param("{N} ED25519 {B}\n", False, id="type in capitals"),
]


@pytest.mark.parametrize(("template", "trusted"), LINES)
def test_known_hosts_lines_are_read_as_ssh_reads_them(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    tmp_path: Path,
    template: str,
    trusted: bool,
    engine: str,
) -> None:
    _reader_only(engine)
    kind, blob = _public(sshd.host_key)
    text = template.format(N=_name(sshd), T=kind, B=blob, B1=blob[:20], B2=blob[20:], O="other.example.org")
    known = tmp_path / "known_hosts"
    known.write_bytes(text.encode("utf-8"))
    config = ssh_config(ssh_known_hosts=str(known))
    assert ssh_trusts(sshd, config, known) is trusted
    if trusted:
        zenvik_ssh.ZenvikSSH(config).connect()
    else:
        with pytest.raises(ZenvikSSHHostKeyError):
            zenvik_ssh.ZenvikSSH(config).connect()


# -- host patterns ----------------------------------------------------------------------------------


def _hashed(name: str) -> str:
    salt = hashlib.sha1(name.encode()).digest()  # any 20 bytes
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    return f"|1|{base64.b64encode(salt).decode()}|{base64.b64encode(digest).decode()}"


DB = "db.example.org"
# (the host name, the host list of a line, whether the line applies to the host), each checked
# with ssh too (the host name given as its HostKeyAlias).
PATTERNS: list[Any] = [
    pytest.param(DB, "*.example.org", True, id="star"),
    pytest.param("example.org", "*.example.org", False, id="star needs its dot"),
    pytest.param(DB, "DB.Example.ORG", True, id="ASCII letters folded"),
    pytest.param("k.example", "\u212a.example", False, id="Kelvin sign is not folded"),
    pytest.param("\xe9.example", "?.example", False, id="? is one byte of UTF-8"),
    pytest.param("\xe9.example", "??.example", True, id="?? is two"),
    pytest.param("db1.example.org", "db?.example.*", True, id="? and star"),
    pytest.param("db12.example.org", "db?.example.*", False, id="? is one byte"),
    pytest.param("abcabd", "*ab?", True, id="? in the last piece"),
    pytest.param("xaybzc", "*a?b*c", True, id="? in a middle piece"),
    pytest.param("xaybzd", "*a?b*c", False, id="the last piece is anchored"),
    pytest.param("aaa", "*a*a*a*a*", False, id="more pieces than the name holds"),
    pytest.param(DB, "*.example.org,!db.example.org", False, id="negated after"),
    pytest.param(DB, "!DB.example.org,*", False, id="negated before, folded"),
    pytest.param(DB, "!other.example.org,*", True, id="another host negated"),
    pytest.param(DB, "!*", False, id="only negated"),
    pytest.param(DB, ",db.example.org,", True, id="empty patterns"),
    pytest.param(f"[{DB}]:2222", "[db.example.org]:*", True, id="port wildcard"),
    pytest.param(DB, "[db.example.org]:*", False, id="port pattern, port 22"),
    pytest.param(DB, "a" * 1022 + ",db.example.org", True, id="pattern of 1022 characters"),
    pytest.param(DB, "a" * 1023 + ",db.example.org", False, id="pattern of 1023 characters"),
    pytest.param(DB, "db.example.org,!" + "a" * 1023, False, id="negated pattern of 1023 characters"),
    pytest.param(DB, "db.example.org,!" + "a" * 1022, True, id="negated pattern of 1022 characters"),
    pytest.param(DB, _hashed(DB), True, id="hashed"),
    pytest.param(DB, _hashed("DB.example.org"), False, id="hashed names are not folded"),
]


@pytest.mark.parametrize(("host", "patterns", "applies"), PATTERNS)
def test_host_patterns_match_as_ssh_matches_them(
    any_engine_ssh_config: SSHConfig, sshd: OpenSSHServer, tmp_path: Path, host: str, patterns: str, applies: bool
) -> None:
    kind, blob = _public(sshd.host_key)
    known = tmp_path / "known_hosts"
    known.write_bytes(f"{patterns} {kind} {blob}\n".encode())
    assert ssh_trusts(sshd, any_engine_ssh_config(), known, alias=host) is applies
    assert bool(KnownHosts(str(known), host).entries) is applies


MANY_STARS = textwrap.dedent(
    """
    import json, sys
    import zenvik_ssh
    zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    print("open")
    """
)


@pytest.mark.parametrize(
    "pattern", ["*" * 40 + "x", "*" * 20 + "?" + "*" * 20 + "x"], ids=["40 stars", "two runs of 20 stars"]
)
def test_a_line_of_many_stars_does_not_stall_a_new_tunnel(
    ssh_config: SSHConfig,
    sshd: OpenSSHServer,
    tmp_path: Path,
    pattern: str,
    engine: str,
) -> None:
    _reader_only(engine)
    # Patterns that match no host, but take a backtracking matcher exponential time to refuse;
    # the child is stopped when it stalls.
    known = tmp_path / "known_hosts"
    known.write_text(f"{pattern} {' '.join(_public(sshd.host_key))}\n{sshd.known_hosts_line()}")
    try:
        result = run_script(MANY_STARS, json.dumps(ssh_config(ssh_known_hosts=str(known))), timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a new tunnel did not open within {HANG_GUARD:g} s")
    assert (result.returncode, result.stdout) == (0, "open\n"), result.stderr


# -- large files ------------------------------------------------------------------------------------


def _other_key() -> str:
    return "ssh-ed25519 " + base64.b64encode(b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + bytes(32)).decode()


LARGE: list[Any] = [
    pytest.param(
        lambda name, ours, other: (
            "".join(f"host{n}.example.org {other}\n" for n in range(100_000)) + f"{name} {ours}\n"
        ),
        True,
        id="100,000 lines",
    ),
    pytest.param(
        lambda name, ours, other: (
            "".join(f"*.zone{n}.example.org {other}\n" for n in range(100_000)) + f"{name} {ours}\n"
        ),
        True,
        id="100,000 wildcard lines",
    ),
    pytest.param(
        lambda name, ours, other: ",".join(f"h{n}.example.org" for n in range(1_000_000)) + f",{name} {ours}\n",
        True,
        id="1,000,000 names",
    ),
    pytest.param(
        lambda name, ours, other: ",".join(f"h{n}.example.org" for n in range(1_000_000)) + f",*,!{name} {ours}\n",
        False,
        id="1,000,000 names, the host excluded",
    ),
]


@pytest.mark.parametrize(("text", "found"), LARGE)
def test_large_files_are_read_without_a_regular_expression_per_pattern(
    sshd: OpenSSHServer,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    text: Callable[[str, str, str], str],
    found: bool,
) -> None:
    known = tmp_path / "known_hosts"
    known.write_text(text(_name(sshd), " ".join(_public(sshd.host_key)), _other_key()))
    compiled: list[object] = []
    original = re._compile  # type: ignore[attr-defined]
    reader = threading.current_thread()

    def counted(*args: Any) -> Any:
        if threading.current_thread() is reader:  # not a thread of another test's leftovers
            compiled.append(args[0])
        return original(*args)

    monkeypatch.setattr(re, "_compile", counted)
    entries = KnownHosts(str(known), _name(sshd)).entries
    monkeypatch.undo()
    assert compiled == []
    assert [entry.blob for entry in entries] == ([base64.b64decode(_public(sshd.host_key)[1])] if found else [])


def test_a_tunnel_opens_with_a_large_known_hosts_file(
    ssh_config: SSHConfig, sshd: OpenSSHServer, tmp_path: Path, engine: str
) -> None:
    _reader_only(engine)
    known = tmp_path / "known_hosts"
    other = _other_key()
    known.write_text("".join(f"host{n}.example.org {other}\n" for n in range(100_000)) + sshd.known_hosts_line())
    store = ZenvikRedisMain(ssh_config(ssh_known_hosts=str(known)))
    store._set("k", "v")
    assert store._get("k") == "v"


# -- a host key changed under a running tunnel ------------------------------------------------------


@pytest.mark.parametrize("first_contact", ["listed", "trusted"])
def test_a_changed_host_key_is_accepted_once_the_file_lists_it(
    ssh_config: SSHConfig,
    own_sshd: OpenSSHServer,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    first_contact: str,
) -> None:
    monkeypatch.setattr(zenvik_ssh.settings, "RECONNECT_PAUSE", 0.0)  # let each refused connection try again
    known = tmp_path / "known_hosts"
    if first_contact == "listed":
        known.write_text(own_sshd.known_hosts_line())
        config = ssh_config(server=own_sshd, ssh_known_hosts=str(known))
        refusal = (
            r"but the known hosts file \S+ lists (SHA256:\S+|another key) for it: .*\(ssh-keygen -R "
            r"'\[127\.0\.0\.1\]:\d+' -f "
        )
    else:  # accepted on first contact, the file listing nothing
        known.write_text("")
        config = ssh_config(server=own_sshd, ssh_known_hosts=str(known), ssh_trust_unknown_host=True)
        refusal = r"not the key SHA256:\S+ it had when the tunnel was opened, and the known hosts file \S+ lists no key"
    store = ZenvikRedisMain(dict(config))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()

    own_sshd.stop()
    own_sshd.start(new_host_key=True)
    failure = bounded(lambda: store._get("k"))
    assert isinstance(failure, redis.ConnectionError)
    # (The openssh engine may have refused it for the attempt before, while the server was away.)
    wait_until(lambda: re.search(refusal, tunnel.last_error or "") is not None, "the refusal of the new key")
    assert tunnel.last_error.endswith("Until then the tunnel stays down (each new login reads the file again)")
    with pytest.raises(ZenvikSSHConnectError, match=refusal):
        ZenvikRedisMain(dict(config))

    # The new key put in the file: the same tunnel comes back, and new stores work.
    known.write_text(own_sshd.known_hosts_line())
    logged_in_again(tunnel)
    with patient():
        assert store._get("k") == "v"
    assert ZenvikRedisMain(dict(config))._get("k") == "v"
    assert zenvik_ssh.tunnels() == [tunnel] and tunnel.connected
    # The caught exceptions' tracebacks hold this frame, so the store goes only with a collection.
    store._close()
