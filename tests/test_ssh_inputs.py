"""The SSH tunnel against hostile input: known-hosts files read side by side with OpenSSH's own
``ssh``, host patterns that a regular expression would take exponential time over, large files,
a host key changed under a running tunnel, values that no library below should see, and an
interruption in the middle of connect(). Against Debian's sshd on loopback, on both engines unless
a test is about one of them."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import logging
import os
import re
import signal
import subprocess
import textwrap
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import paramiko
import pytest
import redis
import zenvik_ssh
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from ssh_servers import HOST, OpenSSHServer, find_tool
from ssh_support import HANG_GUARD, PASSPHRASE, SECRET, Keys, SSHConfig, bounded, logged_in_again, patient, wait_until
from support import run_script
from zenvik_ssh import ZenvikSSHConfigError, ZenvikSSHConnectError, ZenvikSSHHostKeyError, ZenvikSSHKeyError
from zenvik_ssh.hostkeys import KnownHosts

from redis_main import ZenvikRedisMain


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


# -- values that no library below should see ------------------------------------------------------


# A refusal that needs no server comes at once; this long, and the constructor has stalled.
STALL_GUARD = 20.0


class FailingPath:
    """A path object whose __fspath__() fails."""

    def __fspath__(self) -> str:
        raise RuntimeError("no path today")


def _ec_key(tmp: Path, curve: ec.EllipticCurve) -> str:
    path = tmp / f"key-{curve.name}"
    path.write_bytes(
        ec.generate_private_key(curve).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return str(path)


def _fifo(tmp: Path) -> str:
    path = tmp / "fifo"
    os.mkfifo(path)
    return str(path)


def _sparse(tmp: Path, size: int) -> str:
    path = tmp / "huge"
    with path.open("wb") as handle:
        handle.truncate(size)
    return str(path)


ODD_VALUES: list[Any] = [
    *[
        pytest.param(
            lambda t, curve=curve: {"ssh_rsa": _ec_key(t, curve)},
            ZenvikSSHKeyError,
            rf"^the private key file '.*' named by ssh_rsa is an ECDSA key on the curve {curve.name}, which "
            r"SSH does not use: use an ECDSA key on nistp256, nistp384 or nistp521, or an Ed25519 or RSA key$",
            id=f"ECDSA key on {curve.name}",
        )
        for curve in (ec.SECP256K1(), ec.BrainpoolP256R1(), ec.SECP224R1())
    ],
    pytest.param(
        lambda t: {"ssh_rsa": f"{t}/key\0"},
        ZenvikSSHKeyError,
        r"^the private key file \(the value is not shown\) named by ssh_rsa cannot be read: not a file name "
        r"\(it holds a NUL character\)$",
        id="NUL in the key file name",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": f"{t}/key\ud800"},
        ZenvikSSHKeyError,
        r"^the private key file \(the value is not shown\) named by ssh_rsa cannot be read: not a file name "
        r"\(it holds a character the file system encoding cannot encode\)$",
        id="unencodable key file name",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": FailingPath()},
        ZenvikSSHConfigError,
        r"^ssh_rsa is a path object whose __fspath__\(\) failed \(RuntimeError\)$",
        id="ssh_rsa fspath fails",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": _fifo(t)},
        ZenvikSSHKeyError,
        r"^the private key file '.*/fifo' named by ssh_rsa cannot be read: not a regular file \(a FIFO\)$",
        id="key file is a FIFO",
    ),
    pytest.param(
        lambda t: {"ssh_rsa": "/dev/null"},
        ZenvikSSHKeyError,
        r"^the private key file '/dev/null' named by ssh_rsa cannot be read: not a regular file "
        r"\(a character device\)$",
        id="key file is a device",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": f"{t}/known\0"},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is not a file name: it holds a NUL character$",
        id="NUL in ssh_known_hosts",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": f"{t}/known\ud800"},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is not a file name: it holds a character the file system encoding cannot encode$",
        id="unencodable ssh_known_hosts",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": FailingPath()},
        ZenvikSSHConfigError,
        r"^ssh_known_hosts is a path object whose __fspath__\(\) failed \(RuntimeError\)$",
        id="ssh_known_hosts fspath fails",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": _fifo(t)},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file \S+/fifo: not a regular file \(a FIFO\)$",
        id="known hosts is a FIFO",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": "/dev/zero"},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file /dev/zero: not a regular file \(a character device\)$",
        id="known hosts is a device",
    ),
    pytest.param(
        lambda t: {"ssh_known_hosts": _sparse(t, (256 << 20) + 1)},
        ZenvikSSHHostKeyError,
        r"^cannot read the known hosts file \S+/huge: larger than 256 MiB, which no known hosts file is$",
        id="known hosts larger than 256 MiB",
    ),
    pytest.param(
        lambda t: {"ssh_host": "a" * 10_000},
        ZenvikSSHConfigError,
        r"^ssh_host is not a host name: it is 10,000 characters long, a host name at most 253$",
        id="ssh_host of 10,000 characters",
    ),
    pytest.param(
        lambda t: {"ssh_host": "a" * 64 + ".example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host 'a{64}\.example\.org' is not a host name: label too long$",
        id="ssh_host label too long",
    ),
    pytest.param(
        lambda t: {"ssh_host": "jump\udc80.example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_host",
    ),
    pytest.param(
        lambda t: {"ssh_host": "jump\0.example.org"},
        ZenvikSSHConfigError,
        r"^ssh_host is not a host name: it holds a NUL character$",
        id="NUL in ssh_host",
    ),
    pytest.param(
        lambda t: {"host": "redis\0.example.org"},
        ZenvikSSHConfigError,
        r"^host is not a host name: it holds a NUL character$",
        id="NUL in host",
    ),
    pytest.param(
        lambda t: {"host": "a" * 10_000},
        ZenvikSSHConfigError,
        r"^host is not a host name: it is 10,000 characters long, a host name at most 253$",
        id="host of 10,000 characters",
    ),
    pytest.param(
        lambda t: {"host": "redis\udc80"},
        ZenvikSSHConfigError,
        r"^host holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in host",
    ),
    pytest.param(
        lambda t: {"ssh_user": "r\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_user holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_user",
    ),
    pytest.param(
        lambda t: {"ssh_password": SECRET + "\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_password holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_password",
    ),
    pytest.param(
        lambda t: {"ssh_rsa_pwd": PASSPHRASE + "\udc80"},
        ZenvikSSHConfigError,
        r"^ssh_rsa_pwd holds a lone surrogate character, which UTF-8 cannot encode$",
        id="surrogate in ssh_rsa_pwd",
    ),
]


@pytest.mark.parametrize(("overrides", "error", "message"), ODD_VALUES)
def test_odd_values_are_refused_with_their_own_message(
    ssh_config: SSHConfig,
    tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
    overrides: Callable[[Path], dict[str, Any]],
    error: type[Exception],
    message: str,
) -> None:
    config = ssh_config(**overrides(tmp_path))
    outcome: list[BaseException] = []

    def construct() -> None:
        try:
            ZenvikRedisMain(config)
        except BaseException as exc:  # handed to the test
            outcome.append(exc)

    with caplog.at_level(logging.DEBUG):
        worker = threading.Thread(target=construct, daemon=True)
        worker.start()
        worker.join(STALL_GUARD)
        stalled = worker.is_alive()
        if stalled:
            _release_fifo(tmp_path)
            worker.join(STALL_GUARD)
    assert not stalled, "the constructor stalled"
    (refusal,) = outcome
    assert type(refusal) is error and re.search(message, str(refusal)), repr(refusal)
    assert SECRET not in caplog.text + str(refusal) and PASSPHRASE not in caplog.text + str(refusal)
    assert zenvik_ssh.tunnels() == []


def _release_fifo(tmp: Path) -> None:
    # A reader blocked in opening the FIFO is let go by a writer that opens and closes it.
    if (tmp / "fifo").exists():
        os.close(os.open(tmp / "fifo", os.O_RDWR | os.O_NONBLOCK))


# -- an interruption during connect() ---------------------------------------------------------------

INTERRUPTED = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import paramiko, zenvik_ssh, zenvik_ssh.openssh
    from ssh_support import reachable_texts as _reachable_texts

    config, how, secrets = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])

    class Interrupted(BaseException):
        pass

    def handler(signum, frame):
        raise Interrupted

    signal.signal(signal.SIGUSR1, handler)

    def handshaking():  # paramiko's transport here, or an ssh master being started
        if any(isinstance(thread, paramiko.Transport) for thread in threading.enumerate()):
            return True
        return any(engine._process is not None for engine in zenvik_ssh.openssh._engines)

    def interrupt():  # once the SSH handshake is under way (the server does not answer)
        while not handshaking():
            time.sleep(0.01)
        signal.pthread_kill(threading.main_thread().ident, getattr(signal, how))

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        zenvik_ssh.ZenvikSSH(config).connect()
    except BaseException as exc:
        caught = exc
    here = sys._getframe()  # this frame holds the configuration itself
    texts = list(_reachable_texts(caught, lambda frame: frame is here))
    found = sorted({name for name, secret in secrets.items() for text in texts if secret in text})
    print(json.dumps({"raised": type(caught).__name__, "reachable": found}))
    """
)


@pytest.mark.parametrize(
    ("signal_name", "raised"),
    [("SIGINT", "KeyboardInterrupt"), ("SIGUSR1", "Interrupted")],
    ids=["KeyboardInterrupt", "BaseException from a signal handler"],
)
def test_an_interrupted_connect_leads_to_no_secret(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, keys: Keys, signal_name: str, raised: str
) -> None:
    config = ssh_config(server=own_sshd, ssh_rsa=keys.plain.read_text(), ssh_password=SECRET)
    seed = paramiko.Ed25519Key(filename=str(keys.plain))._signing_key._seed
    secrets = {
        "password": SECRET,
        "key text": keys.plain.read_text().splitlines()[2],
        "key object": seed.decode("latin-1"),
    }
    assert own_sshd.process is not None
    # The listener stopped: the kernel completes the TCP connection, sshd never answers it.
    os.kill(own_sshd.process.pid, signal.SIGSTOP)
    try:
        result = run_script(INTERRUPTED, json.dumps(config), signal_name, json.dumps(secrets), timeout=HANG_GUARD)
    finally:
        os.kill(own_sshd.process.pid, signal.SIGCONT)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"raised": raised, "reachable": []}
