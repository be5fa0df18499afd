"""The tunnel's private ssh-agent, for key text (``ssh_rsa`` as the key itself), loaded through a pipe."""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import time

from .. import settings as config
from ..errors import (
    ZenvikSSHError,
    ZenvikSSHKeyError,
)
from . import spawn
from .spawn import _spawn, _starting
from .state import Shared


class Agent(Shared):
    """Starts the private agent and loads the key text into it."""

    def _ensure_agent(self) -> None:
        """The private agent, holding the key text (started again when it ended)."""
        if self._agent is not None and self._agent.poll() is None:
            return
        s = self._settings
        assert s.private_key is not None and s.ssh_program is not None
        folder = os.path.dirname(s.ssh_program)
        agent = shutil.which("ssh-agent", path=folder) or shutil.which("ssh-agent")
        add = shutil.which("ssh-add", path=folder) or shutil.which("ssh-add")
        if agent is None or add is None:
            raise ZenvikSSHError("ssh-agent and ssh-add are needed for key text in ssh_rsa: install openssh-client")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._agent_path)
        env = {name: value for name, value in os.environ.items() if not name.startswith("SSH_")}
        self._agent = _spawn([agent, "-D", "-a", self._agent_path], env, stderr=subprocess.DEVNULL)
        try:  # an agent that did not take the key is ended: the next start loads it into a new one
            deadline = time.monotonic() + config.TIMEOUT
            while not os.path.exists(self._agent_path):
                if self._agent.poll() is not None or time.monotonic() > deadline or self._closed:
                    raise ZenvikSSHError("the private ssh-agent did not start")
                time.sleep(config.START_POLL)
            env["SSH_AUTH_SOCK"] = self._agent_path
            with _starting:  # until ssh-add's input is closed here: it reads to its end
                adding = _spawn([add, "-q", "-"], env, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
                feed, adding.stdin = adding.stdin, None
                assert feed is not None
                try:
                    feed.write(s.private_key.openssh_text())  # a key is far less than a pipe holds
                except BrokenPipeError:  # ssh-add ended early: its status and stderr tell why
                    pass
                finally:
                    with contextlib.suppress(BrokenPipeError):
                        feed.close()
            try:
                _, err = adding.communicate(timeout=config.TIMEOUT)
            except subprocess.TimeoutExpired:
                spawn._end(adding)
                raise ZenvikSSHError("ssh-add did not load the key into the private agent in time") from None
            if adding.returncode != 0:
                shown = err.decode("utf-8", "replace").strip().splitlines()
                raise ZenvikSSHKeyError(
                    f"{s.private_key.origin} could not be loaded into the private ssh-agent: {shown[-1] if shown else adding.returncode}"
                )
        except BaseException:
            spawn._end(self._agent)
            self._agent = None
            raise
