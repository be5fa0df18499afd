"""Carrying the local connections of a tunnel over their SSH channels: one thread for them all.

Each connection copies bytes both ways, each direction on its own and never blocking: a client
that writes a lot before it reads does not stop its replies from being delivered, and no
connection waits for another. What one direction holds is bounded: one read from the client
waiting for the channel's window, and one read from the channel waiting for the client's socket
(behind that, the channel's window stops the server).

The thread sleeps in a selector over the local sockets. Data that arrives on a channel is handed
to the client's socket by paramiko's transport thread itself, right after it buffered it, which
saves a thread hand-off on the way of every reply; what it cannot finish (a full socket, the end
of the channel) it leaves to the forwarder. paramiko wakes the forwarder through one socket pair
when a channel reaches its end or gets more window: the channel's buffer takes a notifier of ours
instead of the per-channel pipe of ``Channel.fileno()``, so no descriptor is opened per channel,
and nothing is written to a descriptor that may have been closed and reused (the notifier only
records the connection and writes to the wake-up socket while the forwarder runs; a socket is
closed only under the lock its sends hold).

The same thread sends the SSH keepalive requests. The server must answer them; after
:data:`settings.KEEPALIVE_COUNT_MAX` requests without an answer the SSH connection is dropped.

It also sends what paramiko's transport thread would otherwise wait to send during a key
exchange: when the server closes a channel, the transport thread answers with our close of it;
if a key exchange is under way, that send waits for the exchange to finish, which only the
transport thread itself can do, so the connection stalls and fails after 30 s, ending every
connection of the tunnel. A tunnel carrying some hundred megabytes meets a key exchange, and the
server closes channels whenever a Redis connection ends.
"""

from __future__ import annotations

import selectors
import socket
import threading
import time
from collections.abc import Callable
from typing import Any

from .. import settings as config
from ..settings import paramiko
from ..sockets import Waker

# What is read from a client or a channel in one go; also the most each direction holds.
_CHUNK = 256 * 1024
# Reads and writes per direction in one turn of one connection, so that a busy one does not
# keep the others waiting.
_ROUNDS = 8
_READ, _WRITE = selectors.EVENT_READ, selectors.EVENT_WRITE
# The attribute of a paramiko channel that names its connection.
_CONN = "_zenvik_conn"


class _Notifier:
    """Stands in for the event of a channel's buffer and for the condition of its send window:
    each time paramiko sets or notifies it, the connection is marked for the forwarder."""

    __slots__ = ("conn",)

    def __init__(self, conn: _Conn) -> None:
        self.conn = conn

    def set(self) -> None:
        conn = self.conn
        if not conn.feeding:  # data being buffered: the transport thread delivers it itself
            conn.news = True
            conn.forwarder.notify(conn)

    def clear(self) -> None:
        pass


class _WindowCondition(threading.Condition):
    """The channel's send-window condition, which also marks the connection when the window opens
    or the channel closes."""

    def __init__(self, lock: Any, notifier: _Notifier) -> None:
        super().__init__(lock)
        self._notifier = notifier

    def notify_all(self) -> None:
        super().notify_all()
        self._notifier.set()


class _Conn:
    """One carried connection: the client's socket and the channel to the Redis server."""

    __slots__ = (
        "chan",
        "done",
        "down",
        "feeding",
        "forwarder",
        "local_eof",
        "lock",
        "mask",
        "news",
        "readable",
        "remote_eof",
        "sock",
        "up",
    )

    def __init__(self, forwarder: Forwarder, sock: socket.socket, chan: Any) -> None:
        self.forwarder = forwarder
        self.sock = sock
        self.chan = chan
        self.up: memoryview | bytes = b""  # from the client, not yet on the channel
        self.down: memoryview | bytes = b""  # from the channel, not yet with the client
        self.local_eof = False  # the client has finished sending (EOF sent on the channel)
        self.remote_eof = False  # the channel has finished (the client's socket is shut for writing)
        self.readable = True  # the client's socket may have data
        self.mask = 0  # the events the selector watches for
        self.done = False
        # The channel-to-client direction runs on the forwarder and, for data as it arrives, on
        # paramiko's transport thread (see deliver()); this lock keeps them apart, and keeps
        # the socket from being closed (and its descriptor reused) under a send.
        self.lock = threading.Lock()
        self.feeding = False  # the transport thread is buffering data for the channel
        self.news = True  # the channel may have data or have ended since it was last read
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        chan.settimeout(0.0)

    def hook(self) -> None:
        """From now on paramiko tells this connection about its channel: only once it is counted,
        since from here on any thread may end it."""
        from . import hooks

        # paramiko's own hooks for a waiting reader and writer, used by us without a thread waiting.
        notifier = _Notifier(self)
        hooks.watch_channel(self.chan, notifier, lambda lock: _WindowCondition(lock, notifier))
        setattr(self.chan, _CONN, self)

    def pump(self) -> None:
        """Moves what can be moved now, both ways; ends the connection when both ways are done or
        one side failed."""
        try:
            if self.down or self.news:
                with self.lock:
                    self._down()
            self._up()
        except self.forwarder.failures:
            self.finish()
            return
        if self.remote_eof and (self.local_eof or self.chan.closed):
            self.finish()
            return
        want = (_READ if not self.up and not self.local_eof else 0) | (_WRITE if self.down else 0)
        self.forwarder.watch(self, want)

    def _down(self) -> None:
        self.news = False
        for _ in range(_ROUNDS):
            if not self.down:
                if self.remote_eof:
                    return
                try:
                    data = self.chan.recv(_CHUNK)
                except TimeoutError:
                    return  # nothing buffered: the channel's notifier calls again
                if not data:
                    self.remote_eof = True
                    self.sock.shutdown(socket.SHUT_WR)
                    return
                self.down = memoryview(data)
            try:
                sent = self.sock.send(self.down)
            except BlockingIOError:
                return
            self.down = self.down[sent:]
            if self.down:
                return  # the client's socket is full: wait until it can take more
        # Out of turns with data perhaps still buffered, which no notifier call will announce.
        self.news = True
        self.forwarder.notify(self)

    def _up(self) -> None:
        if self.chan.closed:  # the server ended the connection: what the client sends is dropped
            self.up = b""
            self.local_eof = True
            return
        for _ in range(_ROUNDS):
            if not self.up:
                if self.local_eof or not self.readable:
                    return
                try:
                    data = self.sock.recv(_CHUNK)
                except BlockingIOError:
                    self.readable = False
                    return
                if not data:
                    self.local_eof = True
                    self.chan.shutdown_write()
                    return
                self.readable = len(data) == _CHUNK  # a short read emptied the socket
                self.up = memoryview(data)
            try:
                sent = self.chan.send(self.up)
            except TimeoutError:
                return  # the window is closed: its opening calls the notifier
            if sent == 0:
                raise EOFError("the channel is closed")
            self.up = self.up[sent:]
        self.forwarder.notify(self)  # out of turns: more may wait, with nothing to announce it

    def deliver(self) -> None:
        """Runs on paramiko's transport thread right after it buffered data for the channel: the
        data goes to the client at once, without waking the forwarder on the way of each reply.
        Whatever is left (a full socket, the end, an error) is the forwarder's."""
        if not self.lock.acquire(blocking=False):  # the forwarder is at it
            self.forwarder.notify(self)
            return
        try:
            if self.done or self.down:
                return  # ended, or waiting for the client's socket: the forwarder watches it
            self._down()
            left = bool(self.down) or self.remote_eof
        except Exception:  # never into paramiko's thread: the forwarder meets it again
            left = True
        finally:
            self.lock.release()
        if left:
            self.news = True
            self.forwarder.notify(self)

    def finish(self) -> None:
        if self.done:
            return
        with self.lock:
            self.done = True
            try:
                self.sock.close()
            except OSError:
                pass
        self.forwarder.forget(self)
        close_channel(self.chan)


def close_channel(chan: Any) -> None:
    # Closing sends a message: it fails when the SSH connection is already gone, which is fine.
    try:
        chan.close()
    except (OSError, EOFError, paramiko().SSHException):
        pass


class Forwarder:
    """The thread that carries every connection of one tunnel and keeps its SSH connection alive.

    ``on_silent(transport, reason)`` is called (on this thread) when the server stopped answering
    keepalive requests."""

    def __init__(self, name: str, on_silent: Callable[[Any, str], None]) -> None:
        self._on_silent = on_silent
        self.failures = (OSError, EOFError, paramiko().SSHException)
        """What a side that closed or failed under a read or write raises."""
        self._selector = selectors.DefaultSelector()
        self._waker = Waker(self._selector)
        self._lock = threading.Lock()
        self._ready: set[_Conn] = set()
        self._incoming: list[_Conn] = []
        self._deferred: list[tuple[Callable[[Any], None], Any]] = []
        self._woken = False
        self._stopping = False
        self._conns: set[_Conn] = set()
        self._count = 0
        # The SSH connection to keep alive, and its keepalive state.
        self._transport: Any = None
        self._watched: Any = None
        self._replies: threading.Event | None = None
        self._unanswered = 0
        self._next_keepalive = 0.0
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    @property
    def count(self) -> int:
        """Connections carried or about to be (their slots reserved)."""
        return self._count

    def reserve(self, limit: int) -> bool:
        """Takes the slot of a connection about to be carried; False when ``limit`` are taken.
        The slot is given back by :meth:`unreserve`, or by the end of the connection that
        :meth:`add` puts in it."""
        with self._lock:
            if self._stopping or self._count >= limit:
                return False
            self._count += 1
            return True

    def unreserve(self) -> None:
        with self._lock:
            self._count -= 1

    def add(self, sock: socket.socket, chan: Any) -> None:
        """Carries ``sock`` over ``chan``, in a slot taken by :meth:`reserve`."""
        conn = _Conn(self, sock, chan)
        with self._lock:
            stopping = self._stopping
            if not stopping:
                self._conns.add(conn)  # the slot is the connection's now: finish() returns it
                self._incoming.append(conn)
        if stopping:
            self.unreserve()
            conn.finish()
            return
        conn.hook()
        # The forwarder may have pumped the connection before the hook was in place: what the
        # channel received meanwhile was announced to nobody, so it gets a turn of its own.
        conn.news = True
        self.notify(conn)

    def attach(self, transport: Any) -> None:
        """From now on, ``transport`` is the SSH connection to keep alive; what its own thread
        sends during a key exchange is sent by this thread instead."""
        from . import hooks

        hooks.defer_sends_during_key_exchange(transport, self._defer)
        # Channel data is buffered by paramiko and then, for a channel of ours, delivered by
        # the same thread (see _Conn.deliver).
        hooks.after_channel_data(transport, lambda chan: getattr(chan, _CONN, None))
        with self._lock:
            self._transport = transport
        self.notify(None)

    def _defer(self, send: Callable[[Any], None], message: Any) -> None:
        with self._lock:
            self._deferred.append((send, message))
        self.notify(None)

    def notify(self, conn: _Conn | None) -> None:
        """Marks ``conn`` for a turn and wakes the thread; from any thread."""
        with self._lock:
            if conn is not None:
                self._ready.add(conn)
            if self._woken or self._stopping:
                return
            self._woken = True
            self._waker.wake()

    def watch(self, conn: _Conn, mask: int) -> None:
        if mask == conn.mask:
            return
        if conn.mask == 0:
            self._selector.register(conn.sock, mask, conn)
        elif mask == 0:
            self._selector.unregister(conn.sock)
        else:
            self._selector.modify(conn.sock, mask, conn)
        conn.mask = mask

    def forget(self, conn: _Conn) -> None:
        if conn.mask:
            self._selector.unregister(conn.sock)
            conn.mask = 0
        with self._lock:
            if conn in self._conns:
                self._conns.discard(conn)
                self._count -= 1

    def stop(self) -> None:
        """Ends every connection and the thread; waits for it unless called on it."""
        with self._lock:
            self._stopping = True
        self._waker.wake()
        if threading.current_thread() is not self._thread:
            self._thread.join(config.TIMEOUT)

    def _run(self) -> None:
        try:
            while self._turn():
                pass
        finally:
            with self._lock:
                self._stopping = True
                conns = list(self._conns)
                self._incoming = []
            for conn in conns:
                conn.finish()
            self._selector.close()
            self._waker.close()

    def _turn(self) -> bool:
        touched: set[_Conn] = set()
        for key, events in self._selector.select(self._keepalive_wait()):
            conn = key.data
            if conn is None:
                self._waker.drain()
                continue
            if events & _READ:
                conn.readable = True
            touched.add(conn)
        with self._lock:
            self._woken = False
            if self._stopping:
                return False
            touched |= self._ready
            self._ready = set()
            incoming, self._incoming = self._incoming, []
            deferred, self._deferred = self._deferred, []
        for send, message in deferred:  # waits for the key exchange to end, in order
            try:
                send(message)
            except self.failures:
                pass  # the transport is failing: its own thread reports that
        touched.update(incoming)
        for conn in touched:
            if not conn.done:
                conn.pump()
        self._keepalive()
        return True

    def _keepalive_wait(self) -> float | None:
        if self._transport is None:
            return None
        if self._transport is not self._watched:
            return 0.0
        return max(0.0, self._next_keepalive - time.monotonic())

    def _keepalive(self) -> None:
        from . import hooks

        transport = self._transport
        if transport is None:
            return
        now = time.monotonic()
        if transport is not self._watched:
            # The reply to a global request sets the transport's completion event; nothing else
            # waits on it once the login is done.
            self._watched = transport
            self._replies = hooks.replies(transport)
            self._unanswered = 0
            self._next_keepalive = now + config.KEEPALIVE_INTERVAL
            return
        if now < self._next_keepalive or not transport.is_active():
            return
        assert self._replies is not None
        if self._replies.is_set():
            self._replies.clear()
            self._unanswered = 0
        if self._unanswered >= config.KEEPALIVE_COUNT_MAX:
            with self._lock:
                if self._transport is transport:
                    self._transport = None
            self._on_silent(
                transport,
                f"the SSH server did not answer {self._unanswered} keepalive requests in "
                f"{self._unanswered * config.KEEPALIVE_INTERVAL:g} s",
            )
            return
        self._unanswered += 1
        self._next_keepalive = now + config.KEEPALIVE_INTERVAL
        try:
            _send_keepalive(transport)
        except self.failures:
            pass  # the transport is failing: its own thread reports that


def _send_keepalive(transport: Any) -> None:
    """A global request the server must answer (OpenSSH answers one it does not know with a
    failure); paramiko's own keepalive asks for no answer, so it cannot tell a silent server."""
    from . import hooks

    module = paramiko()
    message = module.Message()
    message.add_byte(module.common.cMSG_GLOBAL_REQUEST)
    message.add_string("keepalive@openssh.com")
    message.add_boolean(True)
    hooks.send_message(transport, message)
