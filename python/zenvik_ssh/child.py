"""The process that hosts a tunnel for the application: ``python -c ... FD``, with FD its end of
the control socket (see :mod:`zenvik_ssh.hosted`).

It reads the settings (secrets included) from the control socket, logs in and checks the Redis
server as :class:`Tunnel` does, asks for the listening socket, which the application keeps, and
then accepts on it and carries its connections. Its log records go back over the control socket.
It ends when the control socket reaches its end: the application closed the tunnel or is gone."""

from __future__ import annotations

import logging
import os
import signal
import socket
import sys
import threading
from typing import Any

from . import ports
from . import settings as config
from . import tunnel as tunnel_module
from .errors import ZenvikSSHError
from .settings import LOCAL_HOST, Settings, logger
from .tunnel import Tunnel
from .wire import Closed, Control

# How long the tunnel gets to log out when the application is gone.
_CLOSE_WAIT = 0.5


class _Relay(logging.Handler):
    """Sends the records of the ``zenvik.ssh`` logger to the application."""

    def __init__(self, control: Control) -> None:
        super().__init__()
        self._control = control

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = record.getMessage()
        except Exception:  # a record that cannot be formatted is dropped, as logging would
            return
        fields = {
            "name": record.name, "levelno": record.levelno, "levelname": record.levelname,
            "msg": message, "created": record.created, "msecs": record.msecs,
            "pathname": record.pathname, "filename": record.filename, "module": record.module,
            "lineno": record.lineno, "funcName": record.funcName, "threadName": record.threadName,
            "process": record.process,
        }
        if record.exc_info:
            fields["exc_text"] = logging.Formatter().formatException(record.exc_info)
        try:
            self._control.send({"op": "log", "record": fields})
        except Closed:
            pass


def error_message(exc: BaseException) -> dict[str, Any]:
    """What the application raises for ``exc``: the same class and text for a
    :class:`ZenvikSSHError`, the type's name only for any other (its text may hold a secret)."""
    if isinstance(exc, ZenvikSSHError):
        return {"op": "error", "class": type(exc).__name__, "text": str(exc)}
    return {"op": "error", "class": "", "text": type(exc).__name__}


def _serve(control: Control) -> None:
    message, _ = control.receive()
    source = logging.getLogger("zenvik.ssh")
    source.propagate = False
    source.addHandler(_Relay(control))
    source.setLevel(message["level"])
    for name, value in message["tunables"].items():
        setattr(tunnel_module if name == "LOGIN_WAIT" else config, name, value)
    from . import hooks  # noqa: F401  (checks the paramiko internals the forwarder uses)

    def port() -> ports.Port:
        control.send({"op": "port"})
        _, fd = control.receive()
        if fd is None:
            raise ZenvikSSHError("the application sent no listening socket")
        return ports.Port(socket.socket(fileno=fd))

    try:
        tunnel = Tunnel(Settings(message["config"]), port)
    except Exception as exc:
        control.send(error_message(exc))
        return
    del message
    control.send({"op": "open", "port": tunnel.local_port})
    try:
        while True:
            request, _ = control.receive()
            op = request["op"]
            if op == "level":
                source.setLevel(request["level"])
            elif op == "state":
                control.send({
                    "op": "state", "connected": tunnel.connected, "count": tunnel.connection_count,
                    "last_error": tunnel.last_error,
                })
            elif op == "check":
                try:
                    tunnel.check()
                    control.send({"op": "checked"})
                except Exception as exc:
                    control.send(error_message(exc))
            elif op == "close":
                break
    except Closed:
        pass
    closing = threading.Thread(target=tunnel.close, daemon=True)
    closing.start()
    closing.join(_CLOSE_WAIT)


def main() -> None:
    # Ctrl-C at a terminal reaches the whole process group: the application decides what ends.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    control = Control(socket.socket(fileno=int(sys.argv[1])))
    try:
        _serve(control)
    except Closed:
        pass
    except BaseException as exc:  # told to the application, which decides what to do
        try:
            control.send(error_message(exc))
        except Closed:
            pass
        logger().error("SSH tunnel %s: the hosting process failed: %s", LOCAL_HOST, type(exc).__name__)
    sys.stdout.flush()
    os._exit(0)
