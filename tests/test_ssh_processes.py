"""The openssh engine's processes and descriptors: what a forked child lets go of, and what the
master gets and carries under the application's descriptor limit."""

from __future__ import annotations

import json
import re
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

    def fork():
        child = os.fork()
        if child == 0:
            time.sleep(60)
            os._exit(0)
        return child

    children = []
    if how == "opening":  # the master takes the connection but cannot answer for it yet
        os.kill(tunnel.processes[0], signal.SIGSTOP)
    elif how == "waiting":  # the master is gone and the next one's login is held: the connection waits
        os.kill(sshd, signal.SIGSTOP)
        os.kill(tunnel.processes[0], signal.SIGKILL)
        wait(lambda: not tunnel.connected)
    else:  # the fork comes while the connection is being handed to the master
        (engine,) = list(zenvik_ssh.openssh._engines)
        hand_over = engine._request_forward

        def forking(sock):
            engine._request_forward = hand_over
            children.append(fork())
            return hand_over(sock)

        engine._request_forward = forking
    client = socket.create_connection((record.host, record.port), timeout=30)
    client.sendall(b"PING\\r\\n")
    wait(lambda: tunnel.connection_count == 1)
    child = children[0] if children else fork()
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


@pytest.mark.parametrize("how", ["opening", "waiting", "handing over"])
def test_a_fork_lets_go_of_every_connection_the_tunnel_holds(
    ssh_config: SSHConfig, own_sshd: OpenSSHServer, engine: str, how: str
) -> None:
    # A connection accepted before the fork, still waiting for a master or for its forward to
    # open, or being handed to the master, must not be kept open by the child once the master
    # that took it over ends.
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


FORK_WHILE_STARTING = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import zenvik_ssh
    from zenvik_ssh import openssh
    zenvik_ssh.settings.TIMEOUT = 60.0  # a start that waits for its report waits this long
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    inside, forked = threading.Event(), threading.Event()
    popen = openssh.subprocess.Popen

    def starting(*args, **kwargs):  # the descriptors for the new process are made by now
        if not inside.is_set():
            inside.set()
            forked.wait(1.0)  # the application forks now, unless the fork waits for the start
        return popen(*args, **kwargs)

    openssh.subprocess.Popen = starting
    os.kill(tunnel.processes[0], signal.SIGKILL)
    assert inside.wait(30)
    child = os.fork()
    if child == 0:
        time.sleep(60)
        os._exit(0)
    forked.set()
    deadline = time.monotonic() + 20
    while not tunnel.connected and time.monotonic() < deadline:
        time.sleep(0.01)
    print("back" if tunnel.connected else f"not back: {tunnel.last_error}", flush=True)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    """
)


def test_a_fork_while_a_process_starts_does_not_hold_the_start(ssh_config: SSHConfig, engine: str) -> None:
    # The application forks just as the tunnel starts a new master: the forked copy must not keep
    # the descriptors meant for it (an exec would close them, a fork does not), or the start waits
    # for an end of file that the copy holds back.
    _openssh_only(engine)
    result = run_script(FORK_WHILE_STARTING, json.dumps(ssh_config()), flags=["-W", "ignore::DeprecationWarning"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "back\n", result.stderr


HOLD = textwrap.dedent(
    """
    import json, logging, os, resource, socket, sys, time
    import zenvik_ssh
    config, soft, hard, count = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard if hard > 0 else resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    zenvik_ssh.settings.ALIVE_INTERVAL = 0.1  # many alive checks while the connections are held
    zenvik_ssh.settings.ALIVE_DEADLINE = 0.5
    errors = []

    class Errors(logging.Handler):
        def emit(self, record):
            errors.append(record.getMessage())

    logging.getLogger("zenvik.ssh").addHandler(Errors(logging.ERROR))
    record = zenvik_ssh.ZenvikSSH(config).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    master = tunnel.processes[0]

    def ping(client):
        try:
            client.sendall(b"PING\\r\\n")
            return client.recv(64) == b"+PONG\\r\\n"
        except OSError:
            return False

    held, refused = [], 0
    for _ in range(count):
        client = socket.create_connection((record.host, record.port), timeout=10)
        if ping(client):
            held.append(client)
        else:
            refused += 1
            client.close()
    time.sleep(1.5)  # a dozen alive checks of the master, all of them with the connections held
    try:
        with open(f"/proc/{master}/limits") as limits:
            limit = next(line.split()[3] for line in limits if line.startswith("Max open files"))
        descriptors = len(os.listdir(f"/proc/{master}/fd"))
    except OSError:  # it was ended
        limit, descriptors = 0, 0
    print(json.dumps({
        "held": len(held),
        "refused": refused,
        "still answering": sum(ping(client) for client in held),
        "same master": tunnel.processes[:1] == [master],
        "master descriptors": descriptors,
        "master limit": int(limit),
        "own descriptors": len(os.listdir("/proc/self/fd")),
        "errors": errors,
    }))
    """
)

LIMITS = [
    pytest.param(1024, 0, id="soft limit 1024"),
    pytest.param(1024, 1024, id="hard limit 1024"),
]


@pytest.mark.slow
@pytest.mark.parametrize(("soft", "hard"), LIMITS)
def test_connections_are_carried_within_the_descriptor_limit(
    ssh_config: SSHConfig, engine: str, soft: int, hard: int
) -> None:
    # 400 connections held: under a soft limit the master takes the hard one and carries them
    # all; under a hard limit of 1024 the tunnel carries what the master's limit allows and
    # refuses the rest at once, telling why once. Either way the master lives on.
    _openssh_only(engine)
    result = run_script(HOLD, json.dumps(ssh_config()), str(soft), str(hard), "400")
    assert result.returncode == 0, result.stderr
    shown = json.loads(result.stdout)
    assert shown["same master"] and shown["still answering"] == shown["held"], shown
    if hard == 0:
        assert shown["held"] == 400 and shown["errors"] == [], shown
        assert shown["master limit"] > soft, shown
    else:
        assert 300 <= shown["held"] < 400 and shown["held"] + shown["refused"] == 400, shown
        assert shown["master descriptors"] <= hard, shown
        (error,) = shown["errors"]
        assert re.fullmatch(
            rf"SSH tunnel 127\.0\.0\.1:\d+ refused \d+ connection\(s\): it carries {shown['held']} already, the most "
            r"that the ssh master's descriptor limit \(1024\) allows",
            error,
        ), error
