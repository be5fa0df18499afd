"""The errors of the SSH tunnel: every one a :class:`ZenvikSSHError`, whose message never shows a
password, a passphrase or a key."""

from __future__ import annotations

__all__ = [
    "ZenvikSSHAuthError",
    "ZenvikSSHConfigError",
    "ZenvikSSHConnectError",
    "ZenvikSSHError",
    "ZenvikSSHForwardError",
    "ZenvikSSHHostKeyError",
    "ZenvikSSHKeyError",
    "ZenvikSSHPassphraseError",
]


class ZenvikSSHError(Exception):
    """The SSH tunnel could not be opened."""


class ZenvikSSHConfigError(ZenvikSSHError, ValueError):
    """A setting is missing or has a value that cannot be used."""


class ZenvikSSHKeyError(ZenvikSSHError):
    """The private key of ``ssh_rsa`` is missing, unreadable or not a usable key."""


class ZenvikSSHPassphraseError(ZenvikSSHKeyError):
    """The private key is encrypted and ``ssh_rsa_pwd`` is missing or wrong."""


class ZenvikSSHConnectError(ZenvikSSHError, ConnectionError):
    """The SSH server cannot be reached, or did not complete the SSH handshake."""


class ZenvikSSHHostKeyError(ZenvikSSHError):
    """The SSH server's host key is not known, differs from the known one, or is revoked."""


class ZenvikSSHAuthError(ZenvikSSHError):
    """The SSH server refused the login."""


class ZenvikSSHForwardError(ZenvikSSHError, ConnectionError):
    """The SSH server could not open a connection to the Redis server."""


def detached(exc: BaseException) -> BaseException:
    """``exc`` cut loose from where it was raised: no traceback, no cause, no context.

    The frames of a failed login hold the password, the passphrase and the key text as locals,
    and the exceptions of the libraries below (in ``__context__``, also after ``from None``)
    keep those frames alive; an error handed to the caller must lead to none of them."""
    exc.__traceback__ = None
    exc.__context__ = None
    exc.__cause__ = None
    return exc
