"""Logging for the zenvik components, over the standard :mod:`logging` module.

    log = ZenvikLog("redis_main")                      # logger "zenvik.redis_main", no file
    log = ZenvikLog("redis_main", file="app.log")      # ... and a file handler on app.log
    log.info("connecting with %s", config)

Records go to the logger ``zenvik.<name>`` and propagate through the standard logging tree, so
the application decides where they end up; a NullHandler on ``zenvik`` keeps them quiet when it
has configured nothing. Loggers are shared by name, as in :mod:`logging`.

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

__all__ = ["ZenvikLog", "SecretFilter", "mask_text"]

ROOT_LOGGER = "zenvik"
FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

logging.getLogger(ROOT_LOGGER).addHandler(logging.NullHandler())

_KEY = r"[\w.-]*(?:password|passwd|pwd|secret|passphrase)[\w.-]*|ssh_rsa"
# password=abc, password: abc, "password": "abc", 'redis_password'='abc', password = 'a b'
_KEY_VALUE = re.compile(
    rf"""(?P<key>(?P<q>["']?)\b(?:{_KEY})\b(?P=q)\s*[:=]\s*)"""
    r"""(?P<value>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^\s,;&'"(){}\[\]<>]+)""",
    re.IGNORECASE,
)
# scheme://user:password@host
_URL_PASSWORD = re.compile(r"(?P<head>\b[a-z][\w+.-]*://[^\s:/@]*:)(?P<value>[^\s/@]+)(?=@)", re.IGNORECASE)
_EMPTY_VALUES = frozenset({"None", "null", "''", '""'})


def _mask_key_value(match: re.Match[str]) -> str:
    value = match.group("value")
    if value in _EMPTY_VALUES:
        return match.group(0)
    quote = value[0] if value[0] in "'\"" else ""
    return f"{match.group('key')}{quote}{MASK}{quote}"


def mask_text(text: str) -> str:
    """``text`` with the values of secret keys and URL passwords replaced by ``***``."""
    text = _KEY_VALUE.sub(_mask_key_value, text)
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
        setattr(record, "_zenvik_masked", True)
        return True


class ZenvikLog:
    """A logger named ``zenvik.<name>``, optionally also writing to ``file``."""

    def __init__(
        self,
        name: str = "zenvik",
        file: str | os.PathLike[str] | bool | None = False,
        level: int | str = logging.INFO,
    ) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError("ZenvikLog name must be a non-empty str")
        if file is True or not (file is False or file is None or isinstance(file, (str, os.PathLike))):
            raise TypeError("ZenvikLog file must be a path (str or os.PathLike) or False for no file")

        self.name = name
        self._filter = SecretFilter()
        self._logger = logging.getLogger(f"{ROOT_LOGGER}.{name}")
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
