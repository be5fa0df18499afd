"""Logging for the zenvik components, over the standard :mod:`logging` module.

    log = ZenvikLog("redis_main")                      # logger "zenvik.redis_main", no file
    log = ZenvikLog("redis_main", file="app.log")      # ... and a file handler on app.log
    log.info("connecting with %s", config)

Records go to the logger ``zenvik.<name>`` and propagate through the standard logging tree, so
the application decides where they end up and which levels pass; a NullHandler on ``zenvik``
keeps them quiet when it has configured nothing. Loggers are shared by name, as in
:mod:`logging`. A level is set on the logger only when one is passed (``level=logging.DEBUG``);
otherwise the logger keeps whatever level the application gave it.

Secrets never reach a handler: before a record is passed on, the values of secret keys (the
rule of :func:`zenvik_var.is_secret_key`) are masked in dict arguments, in ``key=value`` and
``"key": value`` text of the message, in URLs with a password (``redis://user:pw@host``) and in
the formatted exception text. A :class:`zenvik_var.ZenvikVar` masks itself when printed.
"""

from __future__ import annotations

import logging
import os
import re
from types import TracebackType
from typing import Any

from zenvik_var import MASK, redact

__all__ = ["SecretFilter", "ZenvikLog", "mask_text"]

ROOT_LOGGER = "zenvik"
FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

logging.getLogger(ROOT_LOGGER).addHandler(logging.NullHandler())

_KEY = r"[\w.-]*(?:password|passwd|pwd|secret|passphrase)[\w.-]*|ssh_rsa"
# password=abc, password: abc, "password": "abc", 'redis_password'='abc', password = 'a b'
_KEY_HEAD = re.compile(rf"""(?P<q>["']?)\b(?:{_KEY})\b(?P=q)\s*[:=]\s*""", re.IGNORECASE)
# The value after a secret key: a quoted text, also with a prefix as in the repr of bytes
# (b'abc') and also cut off before its closing quote; a bracketed value as in the repr of a list,
# tuple or dict ([...], (...), {...}, nested, quotes inside honoured); or a bare word.
_QUOTED_VALUE = re.compile(
    r"""(?P<prefix>[bBrRuU]{0,2})(?P<q>["'])(?P<body>(?:(?!(?P=q))[^\\]|\\.)*)(?:(?P=q)|\\?$)""", re.S
)
_BARE_VALUE = re.compile(r"""[^\s,;&'"(){}\[\]<>]+""")
_OPENING, _CLOSING = "([{", ")]}"
# scheme://user:password@host
_URL_PASSWORD = re.compile(r"(?P<head>\b[a-z][\w+.-]*://[^\s:/@]*:)(?P<value>[^\s/@]+)(?=@)", re.IGNORECASE)
_EMPTY_VALUES = frozenset({"None", "null"})


def _bracketed_end(text: str, start: int) -> int:
    """The end of the bracketed value that opens at ``start`` (the end of ``text`` if it is cut off)."""
    depth, i = 0, start
    while i < len(text):
        char = text[i]
        if char in "'\"":
            quoted = _QUOTED_VALUE.match(text, i)
            i = quoted.end() if quoted else i + 1
            continue
        if char in _OPENING:
            depth += 1
        elif char in _CLOSING:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def _masked_value(text: str, start: int) -> tuple[int, str] | None:
    """The end of the value at ``start`` and what replaces it; None when there is no value to hide
    (nothing, an empty text, None)."""
    quoted = _QUOTED_VALUE.match(text, start)
    if quoted:
        if not quoted.group("body"):
            return None
        q = quoted.group("q")
        return quoted.end(), f"{quoted.group('prefix')}{q}{MASK}{q}"
    if text[start : start + 1] in tuple(_OPENING):
        return _bracketed_end(text, start), MASK
    bare = _BARE_VALUE.match(text, start)
    if bare is None or bare.group() in _EMPTY_VALUES:
        return None
    return bare.end(), MASK


def _mask_key_values(text: str) -> str:
    pieces, pos = [], 0
    while (head := _KEY_HEAD.search(text, pos)) is not None:
        pieces.append(text[pos : head.end()])
        pos = head.end()
        masked = _masked_value(text, pos)
        if masked is not None:
            pos = masked[0]
            pieces.append(masked[1])
    pieces.append(text[pos:])
    return "".join(pieces)


def mask_text(text: str) -> str:
    """``text`` with the values of secret keys and URL passwords replaced by ``***``."""
    text = _mask_key_values(text)
    return _URL_PASSWORD.sub(lambda m: f"{m.group('head')}{MASK}", text)


class SecretFilter(logging.Filter):
    """Masks secrets in a record in place; never drops a record."""

    _formatter = logging.Formatter()

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(record, "_zenvik_masked", False):
            return True
        if isinstance(record.msg, (dict, list, tuple)):
            record.msg = redact(record.msg)
        args = record.args
        if isinstance(args, tuple):
            record.args = tuple(redact(arg) for arg in args)
        elif args:
            record.args = redact(args)
        try:
            message = record.getMessage()
        except Exception:  # a bad format string: let logging report it as it always does
            return True
        record.msg = mask_text(message)
        record.args = None
        if record.exc_info and not record.exc_text:
            record.exc_text = self._formatter.formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = mask_text(record.exc_text)
        if record.stack_info:
            record.stack_info = mask_text(record.stack_info)
        setattr(record, "_zenvik_masked", True)  # noqa: B010  (LogRecord declares no such attribute)
        return True


class ZenvikLog:
    """A logger named ``zenvik.<name>``, optionally also writing to ``file``."""

    def __init__(
        self,
        name: str = "zenvik",
        file: str | os.PathLike[str] | bool | None = False,
        level: int | str | None = None,
    ) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError("ZenvikLog name must be a non-empty str")
        if file is True or not (file is False or file is None or isinstance(file, (str, os.PathLike))):
            raise TypeError("ZenvikLog file must be a path (str or os.PathLike) or False for no file")

        self.name = name
        self._filter = SecretFilter()
        self._logger = logging.getLogger(f"{ROOT_LOGGER}.{name}")
        # A library leaves levels to the application: only an explicit request sets one.
        if level is not None:
            self._logger.setLevel(level)
        if not any(isinstance(f, SecretFilter) for f in self._logger.filters):
            self._logger.addFilter(self._filter)

        self.file: str | None = None
        self._handler: logging.FileHandler | None = None
        if file is not False and file is not None:
            self.file = os.fspath(file)
            handler = logging.FileHandler(self.file, encoding="utf-8")
            handler.setFormatter(logging.Formatter(FORMAT))
            # Records of child loggers reach this handler without passing the logger's filter.
            handler.addFilter(self._filter)
            self._logger.addHandler(handler)
            self._handler = handler

    @property
    def logger(self) -> logging.Logger:
        return self._logger

    def _log(self, level: int, msg: object, args: tuple[object, ...], kwargs: dict[str, Any]) -> None:
        # The caller of debug()/info()/... is the record's origin, not this module.
        kwargs["stacklevel"] = int(kwargs.get("stacklevel", 1)) + 2
        self._logger.log(level, msg, *args, **kwargs)

    def debug(self, msg: object, *args: object, **kwargs: Any) -> None:
        self._log(logging.DEBUG, msg, args, kwargs)

    def info(self, msg: object, *args: object, **kwargs: Any) -> None:
        self._log(logging.INFO, msg, args, kwargs)

    def warning(self, msg: object, *args: object, **kwargs: Any) -> None:
        self._log(logging.WARNING, msg, args, kwargs)

    def error(self, msg: object, *args: object, **kwargs: Any) -> None:
        self._log(logging.ERROR, msg, args, kwargs)

    def critical(self, msg: object, *args: object, **kwargs: Any) -> None:
        self._log(logging.CRITICAL, msg, args, kwargs)

    def exception(self, msg: object, *args: object, **kwargs: Any) -> None:
        """An ERROR record with the exception being handled."""
        kwargs.setdefault("exc_info", True)
        self._log(logging.ERROR, msg, args, kwargs)

    def close(self) -> None:
        """Detaches and closes this instance's file handler, if any."""
        if self._handler is not None:
            self._logger.removeHandler(self._handler)
            self._handler.close()
            self._handler = None

    def __enter__(self) -> ZenvikLog:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"ZenvikLog(name={self.name!r}, file={self.file!r}, logger={self._logger.name!r})"
