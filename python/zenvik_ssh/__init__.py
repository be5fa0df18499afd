"""SSH tunnelling for configurations that ask for it (``ssh`` true).

    record = ZenvikSSH({"host": "10.0.0.5", "port": 6379, "ssh": True,
                        "ssh_host": "jump.example.org", "ssh_user": "deploy",
                        "ssh_rsa": "~/.ssh/id_ed25519"}).connect()
    record.host, record.port    -> ('127.0.0.1', 41237): the local end of the tunnel

:meth:`ZenvikSSH.connect` opens (or shares) the tunnel of its settings and returns the
configuration with ``host`` and ``port`` replaced by the tunnel's local end on 127.0.0.1; every
other entry is kept. Each connection accepted there is carried to the Redis server through the
SSH server, by an OpenSSH master (the ``openssh`` engine, the default where OpenSSH 8.4 or later
is on PATH) or by paramiko in this process (the ``paramiko`` engine). :func:`tunnels` lists the
open :class:`Tunnel` objects of the process; :func:`close_all` closes them (run at exit).

The settings, the engines, the errors, logging and lifetime are documented in docs/ssh.md.
"""

from __future__ import annotations

from .errors import (
    ZenvikSSHAuthError,
    ZenvikSSHConfigError,
    ZenvikSSHConnectError,
    ZenvikSSHError,
    ZenvikSSHForwardError,
    ZenvikSSHHostKeyError,
    ZenvikSSHKeyError,
    ZenvikSSHPassphraseError,
)
from .registry import ZenvikSSH, close_all, tunnels
from .settings import (
    DEFAULT_KNOWN_HOSTS,
    DEFAULT_MAX_CONNECTIONS,
    DEFAULT_SSH_PORT,
    KEEPALIVE_COUNT_MAX,
    KEEPALIVE_INTERVAL,
    RECONNECT_PAUSE,
    SETTING_KEYS,
    TIMEOUT,
)
from .tunnel import Tunnel

__all__ = [
    "DEFAULT_KNOWN_HOSTS",
    "DEFAULT_MAX_CONNECTIONS",
    "DEFAULT_SSH_PORT",
    "KEEPALIVE_COUNT_MAX",
    "KEEPALIVE_INTERVAL",
    "RECONNECT_PAUSE",
    "SETTING_KEYS",
    "TIMEOUT",
    "Tunnel",
    "ZenvikSSH",
    "ZenvikSSHAuthError",
    "ZenvikSSHConfigError",
    "ZenvikSSHConnectError",
    "ZenvikSSHError",
    "ZenvikSSHForwardError",
    "ZenvikSSHHostKeyError",
    "ZenvikSSHKeyError",
    "ZenvikSSHPassphraseError",
    "close_all",
    "tunnels",
]
