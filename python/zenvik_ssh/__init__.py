"""SSH tunnelling for configurations that ask for it (``ssh`` true).

Opening a tunnel is not available yet: :meth:`ZenvikSSH.connect` refuses with a clear error
rather than hand back the configuration untunnelled, which would send traffic straight to the
far host.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NoReturn

from zenvik_var import ZenvikVar, redact

__all__ = ["ZenvikSSH"]

NOT_AVAILABLE = (
    "SSH tunnelling is not set up: zenvik_ssh cannot open a tunnel yet, "
    "so a configuration with 'ssh' true cannot be used"
)


class ZenvikSSH:
    """The SSH side of one configuration; keeps its own copy of the settings."""

    def __init__(self, config: Mapping[str, Any] | ZenvikVar) -> None:
        if isinstance(config, ZenvikVar):
            settings = config.todict()
        elif isinstance(config, Mapping):
            settings = dict(config)
        else:
            raise TypeError(f"ZenvikSSH needs a mapping of settings, not {type(config).__name__}")
        self._config: dict[str, Any] = settings

    def connect(self) -> NoReturn:
        """Would open the tunnel and return the record to connect through it."""
        raise RuntimeError(NOT_AVAILABLE)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({redact(self._config)!r})"

    __str__ = __repr__
