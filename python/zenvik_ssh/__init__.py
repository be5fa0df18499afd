"""SSH tunnelling for configurations that ask for it (``ssh`` true), over paramiko.

    record = ZenvikSSH({"host": "10.0.0.5", "port": 6379, "ssh": True,
                        "ssh_host": "jump.example.org", "ssh_user": "deploy",
                        "ssh_rsa": "~/.ssh/id_ed25519"}).connect()
    record.host, record.port    -> ('127.0.0.1', 41237): the local end of the forward

:meth:`ZenvikSSH.connect` logs in to the SSH server, checks that the server can reach the Redis
server (``host``:``port`` as the SSH server sees them) by opening one test channel, and then
listens on a free port of 127.0.0.1. Every connection accepted there is carried to the Redis
server over a ``direct-tcpip`` channel of its own. The returned record is the configuration with
``host`` and ``port`` replaced by that local end; every other entry is kept.

Settings (all read from the configuration mapping):

``ssh_host``, ``ssh_user``
    the SSH server and the account; both required.
``ssh_port``
    the SSH server's port, 22 when left out.
``ssh_rsa``
    the private key: the path of a key file (``~`` is expanded), or the key itself as text (a
    value holding ``PRIVATE KEY-----``). OpenSSH, PEM and PKCS#8 keys of type RSA, ECDSA and
    Ed25519 are read.
``ssh_rsa_pwd``
    the passphrase of an encrypted key; ignored for a key that is not encrypted.
``ssh_password``
    password authentication. With a key as well, the key is tried first. One of ``ssh_rsa`` and
    ``ssh_password`` is required; no SSH agent and no key from ``~/.ssh`` is used.
``ssh_known_hosts``
    the known-hosts file that the server's host key must be in; ``~/.ssh/known_hosts`` when left
    out. The file is read afresh at every login, as OpenSSH reads it, and never written; it must
    be a regular file.
``ssh_trust_unknown_host``
    ``True`` accepts a host key when the file lists no key for the server (the first contact).
    This gives up the protection against a man in the middle on that first contact; a key that
    differs from a listed one, or is revoked, is refused all the same. The key is not written to
    the file (unlike OpenSSH's ``StrictHostKeyChecking=accept-new``), so each new tunnel is a
    first contact again.
``ssh_max_connections``
    the most connections the tunnel carries at once, :data:`DEFAULT_MAX_CONNECTIONS` (512) when
    left out; a connection beyond it is closed at once, with an error on the ``zenvik.ssh`` logger.

``ssh_forward_in_process``
    ``True`` runs the tunnel in this process. By default a child process started with this
    interpreter hosts its SSH connection and forwarding (see :mod:`zenvik_ssh.hosted`), while
    this process keeps the listening socket; where no child can be started, the tunnel runs in
    this process, and an INFO record on the ``zenvik.ssh`` logger says why.

Lifetime: a tunnel belongs to the process, not to the object that opened it. It stays open
until the interpreter exits (an ``atexit`` hook closes it) or :func:`close_all` is called. Two
``connect()`` calls with the same settings share one tunnel; when they come at once from several
threads, one opens it and the others wait for that opening and share its tunnel or its error.

A dropped SSH connection: the connections carried over it are closed, so the Redis client sees a
``ConnectionError`` at once instead of waiting. The local port stays reserved (no other program
can take it over and receive the Redis traffic), and the next connection accepted there starts a
new login, on a thread of its own, reading the known-hosts file again: the server's key must be
one it lists, or the key seen at the first login when it lists none (so a changed key, once
listed, brings the tunnel back); connections wait for it at most :data:`tunnel.LOGIN_WAIT`
seconds. While the SSH server cannot be reached, connections are closed as soon as they are
accepted, except the one that starts the next attempt (one every :data:`RECONNECT_PAUSE` seconds
at most), with a warning on the ``zenvik.ssh`` logger. A channel the server does not open within
:data:`TIMEOUT` fails only the connection it was for.
SSH keepalive requests, which the server must answer, and TCP keepalives notice a silent server
or network within about a minute.

The local end listens on 127.0.0.1 only, but any local user can connect to it, as to a forward
of ``ssh -L``: the Redis server's own password is what keeps them out. After :meth:`Tunnel.close`
(or :func:`close_all`, or a failed opening) the port stays taken, resetting connections, for as
long as a record, pool or connection made from the record can still connect to it (the record's
``host`` holds it, see :mod:`zenvik_ssh.ports`), so that a store made earlier fails instead of
reaching another program that bound the port. Opening a tunnel with the same settings again
takes the same port back while it is held.

Errors of :meth:`ZenvikSSH.connect` are :class:`ZenvikSSHError` subclasses; their messages never
show a password, a passphrase or a key, and no error (nor a ``KeyboardInterrupt`` during the
call) leads to one through its traceback.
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
from . import hosted
from .registry import ZenvikSSH, close_all, tunnels
from .settings import (
    DEFAULT_KNOWN_HOSTS,
    DEFAULT_MAX_CONNECTIONS,
    DEFAULT_SSH_PORT,
    KEEPALIVE_COUNT_MAX,
    KEEPALIVE_INTERVAL,
    RECONNECT_PAUSE,
    TIMEOUT,
)
from .tunnel import Tunnel

__all__ = [
    "ZenvikSSH",
    "Tunnel",
    "tunnels",
    "close_all",
    "ZenvikSSHError",
    "ZenvikSSHConfigError",
    "ZenvikSSHKeyError",
    "ZenvikSSHPassphraseError",
    "ZenvikSSHConnectError",
    "ZenvikSSHHostKeyError",
    "ZenvikSSHAuthError",
    "ZenvikSSHForwardError",
    "DEFAULT_SSH_PORT",
    "DEFAULT_KNOWN_HOSTS",
    "DEFAULT_MAX_CONNECTIONS",
    "TIMEOUT",
    "RECONNECT_PAUSE",
    "KEEPALIVE_INTERVAL",
    "KEEPALIVE_COUNT_MAX",
]
