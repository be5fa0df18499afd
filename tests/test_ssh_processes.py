"""The tunnel and the application's processes: a tunnel is closed at interpreter exit and a forked
child fails at once after its parent exits; the openssh engine's processes end with the
application, whatever the way it ends, keep apart from its signals and its working folder, run no
code of the application between fork and exec, and an odd ``ssh`` on PATH is refused; what a
forked child lets go of, and what the master gets and carries under the application's descriptor
limit."""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import zenvik_ssh
from redis_server import RedisServer
from ssh_servers import USER, OpenSSHServer, PasswordSSHServer, find_tool
from ssh_support import (
    HANG_GUARD,
    SECRET,
    Keys,
    SSHConfig,
    bounded,
    direct,
    ended,
    ends_within,
    first_on_path,
    lose_master,
    openssh_only,
    patient,
    tunnel_processes,
    wait_until,
)
from support import child_env, run_script
from zenvik_ssh import (
    ZenvikSSHError,
)

from redis_main import ZenvikRedisMain

# -- process lifetime -----------------------------------------------------------------------------


def test_tunnel_is_closed_at_interpreter_exit(ssh_config: SSHConfig, flush: RedisServer) -> None:
    script = textwrap.dedent(
        """
        import atexit, json, sys

        def after_the_tunnel_hook():
            # Registered before zenvik_ssh is imported, so it runs after zenvik_ssh's own hook.
            # The port stays taken, refusing every connection.
            try:
                # No retries: the first refusal is the answer (redis-py's backoff would only wait).
                redis.Redis(host=record.host, port=record.port, socket_timeout=10,
                            retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0)).ping()
                refused = False
            except redis.ConnectionError:
                refused = True
            print(json.dumps({"closed": [t.closed for t in opened], "left": len(zenvik_ssh.tunnels()),
                              "refused": refused}))

        atexit.register(after_the_tunnel_hook)
        import redis, redis.backoff, redis.retry, zenvik_ssh
        record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
        opened = zenvik_ssh.tunnels()
        redis.Redis(host=record.host, port=record.port).set("from", "child")
        """
    )
    result = run_script(script, json.dumps(ssh_config()))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"closed": [True], "left": 0, "refused": True}
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr
    assert direct(flush).get("from") == b"child"


FORKED = textwrap.dedent(
    """
    import json, os, socket, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    owner = os.getpid()
    if os.fork():
        sys.exit(0)  # the owner leaves at once (its tunnel is closed at exit), as a daemon's parent does
    while os.getppid() == owner:
        time.sleep(0.01)
    try:
        with socket.create_connection((record.host, record.port), timeout=4) as client:
            client.sendall(b"PING\\r\\n")
            answer = "reset" if client.recv(64) == b"" else "answered"
    except ConnectionResetError:
        answer = "reset"
    except TimeoutError:
        answer = "no answer"
    print(answer, flush=True)
    """
)


def test_a_forked_child_fails_at_once_after_its_parent_exits(ssh_config: SSHConfig) -> None:
    result = run_script(FORKED, json.dumps(ssh_config()), flags=["-W", "ignore::DeprecationWarning"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "reset\n", result.stderr


# -- the openssh engine's processes ---------------------------------------------------------------


OWNER = textwrap.dedent(
    """
    import json, os, sys, time
    import zenvik_ssh
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    how = sys.argv[2]
    print(json.dumps(zenvik_ssh.tunnels()[0].processes), flush=True)
    sys.stdin.readline()  # the test has seen the processes running
    if how == "killed":
        time.sleep(60)  # until the test kills this process
    elif how == "close_all":
        zenvik_ssh.close_all()
        print("closed", flush=True)
        time.sleep(60)
    elif how == "forked":
        if os.fork() == 0:  # the daemon lives on without the tunnel, which was its parent's
            print(os.getpid(), flush=True)
            time.sleep(60)
            os._exit(0)
        time.sleep(0.2)
        os._exit(0)  # the owner leaves without running its exit hooks, as a daemon's parent does
    """
)


@pytest.mark.parametrize("how", ["exits", "killed", "close_all", "forked"])
def test_the_tunnels_processes_end_with_its_application(
    ssh_config: SSHConfig, keys: Keys, engine: str, how: str
) -> None:
    openssh_only(engine)
    # Key text: the master and the private agent that holds the key.
    env = child_env()
    owner = subprocess.Popen(
        [sys.executable, "-c", OWNER, json.dumps(ssh_config(ssh_rsa=keys.plain.read_text())), how],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    daemon = None
    try:
        assert owner.stdout is not None and owner.stdin is not None
        processes = json.loads(owner.stdout.readline())
        assert len(processes) == 2 and not any(ended(pid) for pid in processes)
        owner.stdin.write("go\n")
        owner.stdin.flush()
        if how == "killed":
            owner.kill()
            owner.wait()
        elif how == "close_all":
            assert owner.stdout.readline() == "closed\n"
        elif how == "forked":
            daemon = int(owner.stdout.readline())
            owner.wait()
            assert not ended(daemon)
        else:
            owner.wait()
        for pid in processes:
            assert ends_within(pid, 1.0), f"the tunnel's process {pid} is still running after the application {how}"
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdin, owner.stdout):
            if stream is not None:
                stream.close()
        if daemon is not None and not ended(daemon):
            os.kill(daemon, signal.SIGKILL)


FORK_DURING_START = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import zenvik_ssh
    config, how = json.loads(sys.argv[1]), sys.argv[2]
    forks = []
    opened = threading.Event()

    def fork_all_along():  # forked copies of the application, each living on for a while
        while not opened.is_set():
            pid = os.fork()
            if pid == 0:
                time.sleep(3)
                os._exit(0)
            forks.append(pid)
            time.sleep(0.01)

    forking = threading.Thread(target=fork_all_along)
    forking.start()
    zenvik_ssh.ZenvikSSH(config).connect()
    opened.set()
    forking.join()
    print(json.dumps({"processes": zenvik_ssh.tunnels()[0].processes, "forks": len(forks)}), flush=True)
    if how == "killed":
        time.sleep(60)  # until the test kills this process
    """
)


@pytest.mark.parametrize("how", ["exits", "killed"])
def test_a_fork_during_a_start_leaves_no_process_behind(ssh_config: SSHConfig, engine: str, how: str) -> None:
    openssh_only(engine)
    env = child_env()
    owner = subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_DURING_START, json.dumps(ssh_config()), how],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its forked copies stay in its group, which the test ends
    )
    try:
        assert owner.stdout is not None
        shown = json.loads(owner.stdout.readline())
        assert shown["forks"] > 0 and len(shown["processes"]) == 1
        if how == "killed":
            owner.kill()
        owner.wait()
        # The forked copies live on; the master ends with the application all the same.
        assert ends_within(shown["processes"][0], 1.0)
        assert [pid for pid, _ in tunnel_processes(f"zenvik-ssh-{owner.pid}-")] == []
    finally:
        # The copies too: under the sanitizer a copy can hang for good in the fork hook's thread
        # start (the sanitizer's allocator lock was held by another thread at the fork).
        with contextlib.suppress(ProcessLookupError):
            os.killpg(owner.pid, signal.SIGKILL)
        owner.kill()
        owner.wait()
        if owner.stdout is not None:
            owner.stdout.close()


# A hook such as a library may register: in a forked copy of the process it waits for a lock
# that the main thread held at the fork, which in the copy nobody ever releases.
FORK_HOOK_WAITS = """
import json, os, sys, threading
import zenvik_ssh
held = threading.Lock()
held.acquire()
os.register_at_fork(after_in_child=held.acquire)
record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
print(json.dumps({"port": record.port}))
"""


def test_no_code_of_the_application_runs_between_fork_and_exec(ssh_config: SSHConfig, engine: str) -> None:
    openssh_only(engine)
    result = run_script(FORK_HOOK_WAITS, json.dumps(ssh_config()), timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["port"] > 0


def test_a_tunnel_works_with_descriptors_numbered_above_1024(ssh_config: SSHConfig, engine: str) -> None:
    import resource

    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2048:
        pytest.skip("the descriptor limit is too low to take numbers above 1024")
    # Held open, these leave the tunnel only numbers above what select() takes.
    filler = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
    try:
        store = ZenvikRedisMain(ssh_config())
        store._set("k", "v")
        (tunnel,) = zenvik_ssh.tunnels()
        if engine == "openssh":  # and a start of a new master, which waits on its stderr
            lose_master(tunnel)
            with patient():
                assert store._get("k") == "v"
        assert tunnel.connected
    finally:
        for fd in filler:
            os.close(fd)


# What an ``ssh`` on PATH that is not quite OpenSSH does: (the script, how the tunnel ends up).
ODD_SSH = [
    pytest.param("#!/bin/sh\nexec sleep 60\n", r"^ssh_engine 'openssh' cannot run here: \S+/ssh -V failed", id="hangs"),
    pytest.param("#!/bin/sh\nexit 0\n", r"^ssh_engine 'openssh' cannot run here: \S+/ssh is not OpenSSH", id="exits"),
    # (a wrapper that runs the real one as its child, instead of replacing itself with it)
    pytest.param('#!/bin/sh\nREAL "$@"\n', r"did not complete within 1 s: ssh \(pid \d+\) was ended$", id="wrapper"),
]


@pytest.mark.parametrize(("script", "refusal"), ODD_SSH)
def test_an_odd_ssh_on_path_is_refused_and_leaves_nothing_behind(
    ssh_config: SSHConfig, engine: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, script: str, refusal: str
) -> None:
    openssh_only(engine)
    monkeypatch.setattr(zenvik_ssh.settings, "TIMEOUT", 1.0)
    monkeypatch.setattr(zenvik_ssh.settings, "FIRST_START_DEADLINE", 1.0)
    tools = first_on_path(tmp_path, monkeypatch)
    odd = tools / "ssh"
    odd.write_text(script.replace("REAL", find_tool("ssh", "openssh-client", "/usr/bin/ssh")))
    odd.chmod(0o755)
    failure = bounded(lambda: ZenvikRedisMain(ssh_config()))
    assert isinstance(failure, ZenvikSSHError) and re.search(refusal, str(failure)), failure
    assert zenvik_ssh.tunnels() == []
    wait_until(lambda: tunnel_processes(f"zenvik-ssh-{os.getpid()}-") == [], "the tunnel's processes to end", 1.0)


DRAINING = textwrap.dedent(
    """
    import json, signal, sys, time
    import zenvik_ssh
    from redis_main import ZenvikRedisMain
    store = ZenvikRedisMain(json.loads(sys.argv[1]))
    store._set("k", "v")
    (tunnel,) = zenvik_ssh.tunnels()
    told = []
    for name in ("TERM", "HUP", "INT"):
        signal.signal(getattr(signal, "SIG" + name), lambda number, frame, name=name: told.append(name))
    master = tunnel._engine.master_pid
    print("ready", flush=True)
    while not told:
        time.sleep(0.005)
    # A service manager's stop, a closing terminal, Ctrl-C: the application drains its work.
    answers = [store._get("k") for _ in range(50)]
    print(json.dumps({"told": told, "answers": sorted(set(answers)), "same master": tunnel._engine.master_pid == master,
                      "master": master}), flush=True)
    """
)


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_signal_to_the_process_group_leaves_the_master_alone(ssh_config: SSHConfig, engine: str, name: str) -> None:
    openssh_only(engine)
    env = child_env()
    owner = subprocess.Popen(
        [sys.executable, "-c", DRAINING, json.dumps(ssh_config())],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert owner.stdout is not None and owner.stderr is not None
        assert owner.stdout.readline() == "ready\n"
        os.killpg(owner.pid, getattr(signal, name))
        shown = json.loads(owner.stdout.readline())
        owner.wait(HANG_GUARD)
        assert shown["told"] == [name.removeprefix("SIG")] and shown["answers"] == ["v"] and shown["same master"]
        assert ends_within(shown["master"], 1.0)
        assert owner.stderr.read() == ""
    finally:
        owner.kill()
        owner.wait()
        for stream in (owner.stdout, owner.stderr):
            if stream is not None:
                stream.close()


PLANTED = textwrap.dedent(
    """
    import json, sys
    import zenvik_ssh
    from redis_main import ZenvikRedisMain
    store = ZenvikRedisMain(json.loads(sys.argv[1]))
    store._set("k", "v")
    print(store._get("k"), flush=True)
    """
)
# Modules that a helper written in Python would import from the working folder if it ran without -I.
PLANTED_NAMES = ("yaml", "socket", "sitecustomize", "usercustomize", "encodings_extra", "paramiko")


def test_modules_planted_in_the_working_folder_never_run(ssh_config: SSHConfig, tmp_path: Path, engine: str) -> None:
    openssh_only(engine)
    # A password and a passphrase: the askpass helper runs twice, in the planted folder.
    server = PasswordSSHServer(USER, SECRET)
    try:
        work = tmp_path / "work"
        work.mkdir()
        for name in PLANTED_NAMES:
            (work / f"{name}.py").write_text(f"open({str(tmp_path / ('ran-' + name))!r}, 'w').close()\n")
        config = ssh_config(server=server, ssh_rsa=None, ssh_password=SECRET)
        script = tmp_path / "app.py"
        script.write_text(PLANTED)
        # The application runs isolated (-I) in the planted folder, as a careful one does.
        result = subprocess.run(
            [sys.executable, "-I", str(script), json.dumps(config)],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=HANG_GUARD,
        )
        assert result.returncode == 0 and result.stdout == "v\n", result.stderr
        assert sorted(path.name for path in tmp_path.glob("ran-*")) == []
    finally:
        server.stop()


# -- what a forked child lets go of, and the descriptor limit -------------------------------------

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
    openssh_only(engine)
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
    from zenvik_ssh.openssh import spawn
    zenvik_ssh.settings.TIMEOUT = 60.0  # a start that waits for its report waits this long
    record = zenvik_ssh.ZenvikSSH(json.loads(sys.argv[1])).connect()
    (tunnel,) = zenvik_ssh.tunnels()
    inside, forked = threading.Event(), threading.Event()
    popen = spawn.subprocess.Popen

    def starting(*args, **kwargs):  # the descriptors for the new process are made by now
        if not inside.is_set():
            inside.set()
            forked.wait(1.0)  # the application forks now, unless the fork waits for the start
        return popen(*args, **kwargs)

    spawn.subprocess.Popen = starting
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
    openssh_only(engine)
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
    openssh_only(engine)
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
