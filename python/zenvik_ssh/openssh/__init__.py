"""The openssh engine: an OpenSSH client carries the tunnel's connections, in C.

The tunnel runs ``ssh -M -S <control path> -N -F none ...`` as a master, every option on its
command line, in a session of its own (the application's group signals do not reach it), with
stdin ``/dev/null`` and stderr read into the ``zenvik.ssh`` logger. The application keeps the
listening socket; for each connection accepted there, it opens a connection to the master's
control socket and asks for a stdio forward to the Redis server, passing the accepted socket as
both descriptors (see :mod:`zenvik_ssh.openssh.mux`). Python reads no byte of Redis traffic.

One thread of the tunnel (the supervisor) starts every process the tunnel has, and lives as long
as the tunnel: each process gets ``PR_SET_PDEATHSIG``, which fires when the thread that started it
ends, so the processes end with the application however it ends (SIGKILL included). The
supervisor replaces a master that exits or fails an alive check within its deadline; meanwhile
the accepted connections wait in the listening socket's backlog, and while the login fails they
are reset at once.

With jump hosts (``ssh_jump``) each ``ssh`` reaches its SSH server through a ``ProxyCommand`` that
starts the ``ssh`` of the jump host before it (``-W``): the hops' options are in a file of the
private folder (``-F``), each hop a ``Host`` alias there, and every hop's ``ssh`` comes through
the same start step as the master, its stderr on a named pipe of its own in the private folder.

Secrets: a password or passphrase reaches ``ssh`` only through the askpass helper
(``SSH_ASKPASS_REQUIRE=force``), which asks this process for it over a socket in the tunnel's
private folder; the tunnel answers only a process of this user whose parent is the master. ssh
closes every descriptor above stderr when it starts, so the helper cannot inherit one from here.
Key text is loaded into a private ``ssh-agent`` (its socket in the private folder) with
``ssh-add -`` from a pipe. No secret is in any command line, environment or file.

The package, one concern a module: :mod:`.spawn` (the start step and the end of a process),
:mod:`.folder` (the private folder and the command line), :mod:`.askpass`, :mod:`.agent`,
:mod:`.supervisor` (start, login, watch, stderr), :mod:`.carrier` (the hand-off of accepted
sockets), :mod:`.refusals` (ssh's texts as the tunnel's errors) and :mod:`.mux` (the control
protocol); :mod:`.state` holds what the supervisor and the carrier share, :mod:`.engine` puts the
parts together.
"""

from __future__ import annotations

from .engine import OpenSSHEngine
from .folder import _made as _made
from .folder import _sweep as _sweep
from .state import _engines as _engines

__all__ = ["OpenSSHEngine"]
