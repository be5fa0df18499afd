"""A new SSH tunnel against large and hostile known-hosts files, beside an OpenSSH login.

    python bench/known_hosts.py [--rounds N] [--only NAME,...]

One throwaway redis-server and one sshd (as in the tests) on loopback. For each file below, the
time of a new tunnel (``ZenvikSSH(...).connect()`` after ``close_all()``: the file read, the
login, the test channel) and of a full ``ssh -o StrictHostKeyChecking=yes ... true`` login on the
same file, the median of the rounds:

    one-line     the server's line alone (the cost of a login itself)
    plain-100k   100,000 lines of other hosts, the server's line last
    names-1m     one line listing 1,000,000 other names and then the server
    stars-16     a line of 16 stars and a letter (a pattern that matches no host), then the server's
    stars-64     the same with 64 stars
    hashed-100k  100,000 hashed names (``ssh-keygen -H``), the server's line last, hashed too
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import os
import pwd
import statistics
import subprocess
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import common  # noqa: F401  (puts tools/ on the import path)
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import HOST, OpenSSHServer, find_tool, keygen

# Another host's Ed25519 key: a well-formed blob (type name, 32-byte public key).
OTHER_KEY = "ssh-ed25519 " + base64.b64encode(b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + bytes(range(32))).decode()


def _hashed(name: str, salt: bytes) -> str:
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    return f"|1|{base64.b64encode(salt).decode()}|{base64.b64encode(digest).decode()}"


def files(server: str, ours: str) -> dict[str, Callable[[], str]]:
    return {
        "one-line": lambda: f"{server} {ours}\n",
        "plain-100k": lambda: (
            "".join(f"host{n}.example.org {OTHER_KEY}\n" for n in range(100_000)) + f"{server} {ours}\n"
        ),
        "names-1m": lambda: ",".join(f"h{n}.example.org" for n in range(1_000_000)) + f",{server} {ours}\n",
        "stars-16": lambda: f"{'*' * 16}x {OTHER_KEY}\n{server} {ours}\n",
        "stars-64": lambda: f"{'*' * 64}x {OTHER_KEY}\n{server} {ours}\n",
        "hashed-100k": lambda: (
            "".join(f"{_hashed(f'host{n}', os.urandom(20))} {OTHER_KEY}\n" for n in range(100_000))
            + f"{_hashed(server, os.urandom(20))} {ours}\n"
        ),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated file names")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        redis_server = RedisServer(tmpdir=folder).start()
        key = keygen(folder / "client")
        sshd = OpenSSHServer(folder / "sshd", [key], kex=None).start()
        try:
            ours = " ".join(Path(f"{sshd.host_key}.pub").read_text().split()[:2])
            known = folder / "known_hosts"
            user = pwd.getpwuid(os.getuid()).pw_name  # the account sshd lets the tests log in as
            config = {
                "host": HOST,
                "port": redis_server.port,
                "ssh": True,
                "ssh_host": HOST,
                "ssh_port": sshd.port,
                "ssh_user": user,
                "ssh_rsa": str(key),
                "ssh_known_hosts": str(known),
            }
            ssh = [
                find_tool("ssh", "openssh-client", "/usr/bin/ssh"),
                "-F",
                "/dev/null",
                "-p",
                str(sshd.port),
                "-i",
                str(key),
                "-o",
                "IdentitiesOnly=yes",
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                f"UserKnownHostsFile={known}",
                "-o",
                "GlobalKnownHostsFile=/dev/null",
                f"{user}@{HOST}",
                "true",
            ]
            wanted = [name for name in options.only.split(",") if name]
            print(f"{'file':<12} {'size':>10} {'new tunnel':>12} {'ssh login':>12}")
            for name, make in files(f"[{HOST}]:{sshd.port}", ours).items():
                if wanted and name not in wanted:
                    continue
                known.write_text(make())
                tunnel, login = [], []
                for _ in range(options.rounds):
                    zenvik_ssh.close_all()
                    start = time.perf_counter()
                    zenvik_ssh.ZenvikSSH(config).connect()
                    tunnel.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    subprocess.run(ssh, check=True, capture_output=True, timeout=120)
                    login.append(time.perf_counter() - start)
                size = known.stat().st_size
                print(
                    f"{name:<12} {size:>10,} {statistics.median(tunnel):>10.3f} s {statistics.median(login):>10.3f} s",
                    flush=True,
                )
            zenvik_ssh.close_all()
        finally:
            sshd.stop()
            redis_server.close()


if __name__ == "__main__":
    main()
