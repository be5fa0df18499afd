"""Every place where the tunnel reaches into paramiko's private parts, checked at import.

The forwarder needs four things paramiko has no public interface for: to send a message itself
(``Transport._send_user_message``), to replace that method so that what the transport's own
thread would send during a key exchange is sent by the forwarder instead, to be called when the
transport thread has buffered channel data (``Transport._channel_handler_table``), and to be
told when a channel's send window opens (``Channel.out_buffer_cv``) and when its buffer gets
data or its end (the event of ``Channel.in_buffer``, through ``set_event``). The keepalive
reads the answer to a global request through ``Transport.completion_event``.

Importing this module checks that each of these exists in the installed paramiko with the shape
used here, and raises :class:`~zenvik_ssh.ZenvikSSHError` naming what is missing otherwise,
instead of a tunnel that fails in some obscure way later.
"""

from __future__ import annotations

import inspect
import threading
from collections.abc import Callable
from typing import Any

import paramiko  # type: ignore[import-untyped]

from ..errors import ZenvikSSHError

_Transport = paramiko.Transport
_Channel = paramiko.Channel
_DATA = paramiko.common.MSG_CHANNEL_DATA


def _parameters(function: object) -> int:
    return len(inspect.signature(function).parameters)  # type: ignore[arg-type]


def _check() -> None:
    problems = []
    send = getattr(_Transport, "_send_user_message", None)
    if not callable(send) or _parameters(send) != 2:
        problems.append("Transport._send_user_message(self, message) is missing")
    table = getattr(_Transport, "_channel_handler_table", None)
    if not isinstance(table, dict) or not callable(table.get(_DATA)) or _parameters(table[_DATA]) != 2:
        problems.append("Transport._channel_handler_table has no handler(channel, message) of channel data")
    names = set(_Transport.__init__.__code__.co_names)
    for name in ("clear_to_send", "completion_event"):
        if name not in names:
            problems.append(f"Transport.{name} is not set up by Transport()")
    channel = _Channel(0)
    condition = getattr(channel, "out_buffer_cv", None)
    if not isinstance(condition, threading.Condition) or getattr(condition, "_lock", None) is not channel.lock:
        problems.append("Channel.out_buffer_cv is not a threading.Condition over Channel.lock")
    if not callable(getattr(getattr(channel, "in_buffer", None), "set_event", None)):
        problems.append("Channel.in_buffer.set_event() is missing")
    if problems:
        raise ZenvikSSHError(
            f"the SSH tunnel cannot work with the installed paramiko {paramiko.__version__}: "
            f"{'; '.join(problems)} (install paramiko>=3.5,<6)"
        )


_check()


def send_message(transport: Any, message: Any) -> None:
    """Sends ``message`` on ``transport``, waiting while a key exchange is under way."""
    transport._send_user_message(message)


def defer_sends_during_key_exchange(transport: Any, defer: Callable[[Callable[[Any], None], Any], None]) -> None:
    """What the transport's own thread sends while a key exchange is under way is handed to
    ``defer(send, message)`` instead of waiting for the exchange, which only that thread ends."""
    send = transport._send_user_message

    def send_user_message(message: Any) -> None:
        if not transport.clear_to_send.is_set() and threading.current_thread() is transport:
            defer(send, message)
            return
        send(message)

    transport._send_user_message = send_user_message


def after_channel_data(transport: Any, conn_of: Callable[[Any], Any]) -> None:
    """For a channel whose ``conn_of(channel)`` is not None, the transport's thread marks that
    connection ``feeding`` while it buffers the data, and then calls its ``deliver()``."""
    table = dict(transport._channel_handler_table)
    feed = table[_DATA]

    def feed_and_deliver(chan: Any, message: Any) -> None:
        conn = conn_of(chan)
        if conn is None:
            feed(chan, message)
            return
        conn.feeding = True
        try:
            feed(chan, message)
        finally:
            conn.feeding = False
        conn.deliver()

    table[_DATA] = feed_and_deliver
    transport._channel_handler_table = table


def watch_channel(chan: Any, notifier: Any, window: Callable[[Any], threading.Condition]) -> None:
    """``notifier.set()`` is called whenever data or the end reaches the channel's buffer, and the
    channel's send-window condition becomes ``window(chan.lock)``."""
    chan.out_buffer_cv = window(chan.lock)
    chan.in_buffer.set_event(notifier)


def replies(transport: Any) -> threading.Event:
    """An event that the answer to the next global request sets (nothing else waits for it once
    the login is done)."""
    event = threading.Event()
    transport.completion_event = event
    return event
