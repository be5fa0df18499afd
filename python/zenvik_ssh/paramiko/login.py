"""The SSH connection: the TCP socket, the handshake, the host key check and the login."""

from __future__ import annotations

import contextlib
import os
import socket
import weakref
from typing import Any

from .. import settings as config
from ..errors import ZenvikSSHAuthError, ZenvikSSHConnectError, ZenvikSSHError, ZenvikSSHForwardError
from ..hostkeys import KnownHosts, algorithms
from ..settings import Settings, paramiko

# Ciphers in the order offered: the AEAD ones first, which need no separate MAC pass per packet.
_CIPHERS = ("aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr", "aes192-ctr")
_MACS = ("hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512")
#: The receive window and the largest packet announced for each channel.
WINDOW_SIZE = 4 << 20
MAX_PACKET_SIZE = 1 << 15


_QUICKACK = getattr(socket, "TCP_QUICKACK", None)  # Linux


class _AckingSocket(socket.socket):
    """The SSH connection's socket on Linux: what it reads is acknowledged at once.

    sshd leaves Nagle's algorithm on for a connection that only forwards ports, so it holds a
    small packet (the end of a reply, the answer after a window adjustment) until what it sent
    before is acknowledged; and Linux delays an acknowledgement by 40 ms or more while this side
    has nothing to send. Asking for a quick acknowledgement sends the one pending at once; the
    kernel drops back into delayed acknowledgements by itself, so it is asked after every read."""

    __slots__ = ()

    def recv(self, size: int, flags: int = 0) -> bytes:
        data = super().recv(size, flags)
        if data:
            try:
                self.setsockopt(socket.IPPROTO_TCP, _QUICKACK, 1)  # type: ignore[arg-type]
            except OSError:  # closed meanwhile: the next read tells
                pass
        return data


def _tune(sock: socket.socket) -> socket.socket:
    # Requests and replies are small and wait on each other: no Nagle delay before sending.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if _QUICKACK is None or sock.family not in (socket.AF_INET, socket.AF_INET6):
        return sock
    try:
        copy = os.dup(sock.fileno())
    except OSError:  # out of descriptors: the connection works without it
        return sock
    with sock:  # the connection goes on in the copy of its descriptor
        acking = _AckingSocket(sock.family, sock.type, sock.proto, fileno=copy)
        acking.settimeout(sock.gettimeout())
    return acking


def open_socket(s: Settings) -> socket.socket:
    try:
        sock = socket.create_connection((s.ssh_host, s.ssh_port), timeout=config.TIMEOUT)
    except socket.gaierror as exc:
        raise ZenvikSSHConnectError(f"cannot resolve the SSH server's name {s.ssh_host!r}: {exc.strerror}") from None
    except TimeoutError:
        raise ZenvikSSHConnectError(f"the SSH server {s.server} did not answer within {config.TIMEOUT:g} s") from None
    except OSError as exc:
        reason = exc.strerror or type(exc).__name__
        raise ZenvikSSHConnectError(f"cannot reach the SSH server {s.server}: {reason}") from None
    sock = _tune(sock)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    idle, interval, count = config.TCP_KEEPALIVE
    for name, value in (
        ("TCP_KEEPIDLE", idle),
        ("TCP_KEEPINTVL", interval),
        ("TCP_KEEPCNT", count),
        ("TCP_USER_TIMEOUT", config.TCP_USER_TIMEOUT_MS),
    ):
        option = getattr(socket, name, None)
        if option is not None:
            sock.setsockopt(socket.IPPROTO_TCP, option, value)
    return sock


def login(s: Settings, pinned: tuple[Any, ...] | None = None) -> tuple[Any, tuple[Any, ...]]:
    """A logged-in paramiko transport to the SSH server and the host keys of the hops on the
    way (the jump hosts', then the SSH server's). ``pinned``: on a new login after a drop, the
    keys accepted before (see :meth:`KnownHosts.check`).

    Each jump host's transport carries the next hop's over a ``direct-tcpip`` channel; they are
    held by the SSH server's transport (see :func:`close` and :func:`lost_at`).

    The known-hosts file is read afresh for every login, so that a server whose key was changed,
    and listed anew in the file, is accepted again. Each host key is checked before any
    credential is sent to that hop."""
    hops = s.hops
    pins = pinned if pinned is not None and len(pinned) == len(hops) else (None,) * len(hops)
    views = [s.at(hop) for hop in hops]
    knowns = [KnownHosts(view.known_hosts, view.host_key_name) for view in views]
    transports: list[Any] = []
    keys = []
    try:
        for view, known, pin in zip(views, knowns, pins, strict=True):
            sock = (
                open_socket(view) if not transports else _channel_to(transports[-1], views[len(transports) - 1], view)
            )
            transport, key = _login(view, known, sock, pin)
            transports.append(transport)
            keys.append(key)
    except BaseException:
        for transport in reversed(transports):
            _close_quietly(transport)
        raise
    last = transports.pop()
    _chains[last] = transports
    return last, tuple(keys)


# The jump hosts' transports under each SSH server's transport, closed with it.
_chains: weakref.WeakKeyDictionary[Any, list[Any]] = weakref.WeakKeyDictionary()


def close(transport: Any) -> None:
    """Closes the SSH server's transport and then the jump hosts' it runs over."""
    hops = _chains.pop(transport, [])
    for each in [transport, *reversed(hops)]:
        _close_quietly(each)


def _close_quietly(closed: Any) -> None:
    """Closes a transport or a channel. A transport over a jump host's channel closes that
    channel, which tells the jump host's transport: that one may be gone already."""
    module = paramiko()
    with contextlib.suppress(EOFError, OSError, module.SSHException):
        closed.close()


def lost_at(transport: Any, s: Settings) -> str:
    """`` at <hop>`` for the first hop on the way whose transport is no longer active (the loss
    of one ends every hop after it); empty without jump hosts."""
    chain = [*_chains.get(transport, []), transport]
    if not s.jumps:
        return ""
    for hop, each in zip(s.hops, chain, strict=False):
        if not each.is_active():
            return f" at {s.at(hop).server}"
    return ""


def _channel_to(before: Any, shown: Settings, hop: Settings) -> Any:
    """A ``direct-tcpip`` channel of the hop ``before`` (named ``shown``) to the next ``hop``."""
    module = paramiko()
    try:
        return before.open_channel(
            "direct-tcpip", (hop.ssh_host, hop.ssh_port), (config.LOCAL_HOST, 0), timeout=config.TIMEOUT
        )
    except module.ChannelException as exc:
        reason = f"{exc.text} (code {exc.code})"
    except (module.SSHException, EOFError, OSError) as exc:
        reason = f"no answer within {config.TIMEOUT:g} s" if before.is_active() else str(exc) or type(exc).__name__
    raise ZenvikSSHConnectError(
        f"cannot reach the SSH server {hop.server}: the SSH server {shown.server} could not open a connection to it: {reason}"
    )


def _login(s: Settings, known: KnownHosts, sock: Any, pinned: Any) -> tuple[Any, Any]:
    module = paramiko()
    transport = module.Transport(sock, default_window_size=WINDOW_SIZE, default_max_packet_size=MAX_PACKET_SIZE)
    try:
        # start_client() bounds the whole handshake by TIMEOUT; the banner's own timer runs a
        # little longer so that a silent server is told as such, not as a garbled banner.
        transport.banner_timeout = config.TIMEOUT + 1.0
        transport.handshake_timeout = transport.auth_timeout = config.TIMEOUT
        options = transport.get_security_options()
        options.ciphers = [name for name in _CIPHERS if name in options.ciphers] + [
            name for name in options.ciphers if name not in _CIPHERS
        ]
        options.digests = [name for name in _MACS if name in options.digests] + [
            name for name in options.digests if name not in _MACS
        ]
        types = known.key_types() or ([pinned.get_name()] if pinned is not None else [])
        options.key_types = algorithms(types, tuple(options.key_types))
        transport.start_client(timeout=config.TIMEOUT)
        if not transport.completion_event.is_set():  # start_client() returns quietly on its timeout
            raise TimeoutError
        key = transport.get_remote_server_key()
        known.check(s, key, pinned)
        _authenticate(transport, s)
    except BaseException as exc:
        _close_quietly(transport)
        _close_quietly(sock)
        raise _login_error(s, exc) from None
    return transport, key


def _authenticate(transport: Any, s: Settings) -> None:
    """The key first, then the password; refused when neither completes the login."""
    module = paramiko()
    allowed: list[str] | None = None
    for method, secret in (("publickey", s.key), ("password", s.password)):
        if secret is None:
            continue
        try:
            if method == "publickey":
                transport.auth_publickey(s.ssh_user, secret)
            else:
                transport.auth_password(s.ssh_user, secret)
        except module.BadAuthenticationType as exc:
            allowed = list(exc.allowed_types)
        except module.AuthenticationException:
            pass
        if transport.is_authenticated():
            return
    accepts = f" (it accepts only {', '.join(allowed) or 'no method'})" if allowed is not None else ""
    raise ZenvikSSHAuthError(
        f"the SSH server {s.server} refused the login of user {s.ssh_user!r} with {s.methods()}{accepts}"
    )


def _login_error(s: Settings, exc: BaseException) -> BaseException:
    module = paramiko()
    if isinstance(exc, ZenvikSSHError) or not isinstance(exc, Exception):
        return exc
    if isinstance(exc, (TimeoutError, socket.timeout)):
        return ZenvikSSHConnectError(
            f"the SSH server {s.server} did not complete the SSH handshake within {config.TIMEOUT:g} s"
        )
    if isinstance(exc, (module.SSHException, EOFError, OSError)):
        return ZenvikSSHConnectError(
            f"the SSH handshake with {s.server} failed (is it an SSH server?): {exc or type(exc).__name__}"
        )
    return ZenvikSSHConnectError(f"the SSH login to {s.server} failed: {type(exc).__name__}")


class ChannelLost(Exception):
    """The SSH connection failed while a channel was being opened (not a refusal by the server)."""


def open_channel(transport: Any, s: Settings, origin: tuple[str, int]) -> Any:
    """A ``direct-tcpip`` channel to the Redis server. Raises :class:`ZenvikSSHForwardError` when
    the SSH server refuses it, :class:`ChannelLost` when the SSH connection is what failed."""
    module = paramiko()
    try:
        return transport.open_channel("direct-tcpip", (s.redis_host, s.redis_port), origin, timeout=config.TIMEOUT)
    except module.ChannelException as exc:
        reason = f"{exc.text} (code {exc.code})"
    except (module.SSHException, EOFError, OSError) as exc:
        if transport.is_active():  # no answer in time, the SSH connection itself still up
            reason = f"no answer within {config.TIMEOUT:g} s"
        else:
            cause = transport.get_exception()
            raise ChannelLost(str(cause or exc) or type(cause or exc).__name__) from None
    raise ZenvikSSHForwardError(
        f"the SSH server {s.server} could not open a connection to the Redis server {s.redis}: {reason}"
    )
