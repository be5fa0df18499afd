"""The openssh engine's processes and descriptors: what a forked child lets go of, and what the
master gets and carries under the application's descriptor limit."""

from __future__ import annotations

import json
import signal
import textwrap

import pytest
from ssh_servers import OpenSSHServer
from ssh_support import SSHConfig
from support import run_script


def _openssh_only(engine: str) -> None:
    if engine != "openssh":
        pytest.skip("about the processes of the openssh engine")


FORK_WHILE_HELD = textwrap.dedent(
    """
    import json, os, signal, socket, sys, time
    import zenvik_ssh
    zenvik_ssh.settings.STARTING_WAIT = 30.0  # the waiting connection outlasts the paused login
    config, how, sshd = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    record = zenvik_ssh.ZenvikSSH(config).connect()
    (tunnel,) = zenvik_ssh.tunnels()

    def wait(condition):
        deadline = time.monotonic() + 30
        while not condition():
            assert time.monotonic() < deadline
            time.sleep(0.01)

    if how == "opening":  # the master takes the connection but cannot answer for it yet
        os.kill(tunnel.processes[0], signal.SIGSTOP)
    else:  # the master is gone and the next one's login is held: the connection waits
        os.kill(sshd, signal.SIGSTOP)
        os.kill(tunnel.processes[0], signal.SIGKILL)
        wait(lambda: not tunnel.connected)
    client = socket.create_connection((record.host, record.port), timeout=30)
    client.sendall(b"PING\\r\\n")
    wait(lambda: tunnel.connection_count == 1)
    child = os.fork()
    if child == 0:
        time.sleep(60)
        os._exit(0)
    os.kill(sshd if how == "waiting" else tunnel.processes[0], signal.SIGCONT)
    assert client.recv(64) == b"+PONG\\r\\n"
    os.kill(tunnel.processes[0], signal.SIGKILL)  # the master that carries it ends
    client.settimeout(5)
    try:
        print("ended" if client.recv(64) == b"" else "answered", flush=True)
    except TimeoutError:
        print("held open", flush=True)
    except ConnectionResetError:
        print("ended", flush=True)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    """
)


@pytest.mark.parametrize("how", ["opening", "waiting"])
def test_a_fork_lets_go_of_every_connection_the_tunnel_holds(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, engine: str, how: str
) -> None:
    # A connection accepted before the fork, still waiting for a master or for its forward to
    # open, must not be kept open by the child once the master that took it over ends.
    _openssh_only(engine)
    assert own_sshd.process is not None
    result = run_script(
        FORK_WHILE_HELD,
        json.dumps(ssh_config(server=own_sshd)),
        how,
        str(own_sshd.process.pid),
        flags=["-W", "ignore::DeprecationWarning"],
    )
    assert own_sshd.process is not None
    own_sshd.process.send_signal(signal.SIGCONT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ended\n", result.stderr
