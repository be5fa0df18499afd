"""What the SSH tunnel's check of a connection's user costs, on its own.

    python bench/ssh_peers.py [--quick]

- the ``sock_diag`` query of one accepted loopback connection (what every connection costs);
- the search for the holder of a socket among the application's descendants, which runs only
  when the socket's user is not the application's: with N children that each hold a few sockets,
  the socket held by the last one, by none (a refused connection's cost), and the same with N
  other processes on the machine that do not descend from the application (which the search
  does not look at), beside a search of every process's descriptors on the machine.

Results: bench/results/ssh_peers.json.
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import statistics
import sys
import time
import timeit
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import common
from zenvik_ssh import peers

FDS_PER_CHILD = 8


def _per_call(operation: Callable[[], object], number: int, repeat: int) -> float:
    """Median seconds of one call."""
    return statistics.median(timeit.repeat(operation, number=number, repeat=repeat)) / number


@contextmanager
def _processes(count: int, descend: bool) -> Iterator[list[int]]:
    """``count`` sleeping processes, each holding FDS_PER_CHILD sockets: children of this one, or
    (``descend`` False) children of a middle process that exits, so that none descends from it."""
    pids: list[int] = []
    reader, writer = os.pipe()
    top = os.fork()
    if top == 0:  # the one that forks the rest: a child of this process, or one that leaves
        os.close(reader)
        for _ in range(count):
            pid = os.fork()
            if pid == 0:
                os.close(writer)  # the pipe ends when the one that forks closes it
                held = [socket.socket() for _ in range(FDS_PER_CHILD)]  # noqa: F841 (held open)
                signal.pause()
                os._exit(0)
            os.write(writer, b"%d\n" % pid)
        os.close(writer)
        if descend:
            signal.pause()
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        pids = [int(line) for line in pipe.read().split()]
    if not descend:
        os.waitpid(top, 0)
    try:
        yield pids
    finally:
        for pid in [*pids, top]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if descend:
            os.waitpid(top, 0)


def _inode_held_by(pid: int) -> int:
    name = os.readlink(f"/proc/{pid}/fd/{sorted(os.listdir(f'/proc/{pid}/fd'), key=int)[-1]}")
    return int(name[len("socket:[") : -1])


def _whole_machine(inode: int) -> bool:
    """For comparison: the holder looked for under every /proc/<pid>/fd of the machine."""
    target = f"socket:[{inode}]"
    return any(entry.isdigit() and peers._holds(int(entry), target) for entry in os.listdir("/proc"))


def measure(quick: bool) -> dict[str, object]:
    number, repeat = (2000, 5) if quick else (10000, 7)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    out: dict[str, object] = {
        "query_us": _per_call(lambda: peers.owner_of_peer(accepted), number, repeat) * 1e6,
        "query_and_gate_us": _per_call(lambda: peers.Gate().admits(accepted), number, repeat) * 1e6,
        "fds_per_child": FDS_PER_CHILD,
        "cpython": sys.version.split()[0],
    }
    client.close()
    accepted.close()
    listener.close()
    search: dict[str, dict[str, float]] = {}
    for count in (0, 10, 100, 500) if quick else (0, 10, 50, 100, 250, 500, 1000):
        row: dict[str, float] = {}
        with _processes(count, descend=True) as children:
            if children:
                last = _inode_held_by(children[-1])
                row["found_last_ms"] = _per_call(lambda last=last: peers.held_by_descendant(last), 20, 5) * 1e3
            row["none_ms"] = _per_call(lambda: peers.held_by_descendant(1), 20, 5) * 1e3
        with _processes(count, descend=False):
            time.sleep(0.05)
            row["none_with_unrelated_ms"] = _per_call(lambda: peers.held_by_descendant(1), 20, 5) * 1e3
            row["whole_machine_ms"] = _per_call(lambda: _whole_machine(1), 5, 3) * 1e3
        search[str(count)] = row
    out["search"] = search
    return out


def report(result: dict[str, object]) -> str:
    lines = [
        (
            f"sock_diag query of one connection: {result['query_us']:.1f} µs"
            f" (with the gate's own work: {result['query_and_gate_us']:.1f} µs)"
        ),
        f"search for the holder among N descendants, {FDS_PER_CHILD} sockets each (ms):",
        "      N   held by the last   held by none   none, N unrelated beside   every process's fds",
    ]
    search = result["search"]
    assert isinstance(search, dict)
    for count, row in search.items():
        found = row.get("found_last_ms")
        lines.append(
            f"  {count:>5}   {'-' if found is None else f'{found:.3f}':>16}   {row['none_ms']:>12.3f}"
            f"   {row['none_with_unrelated_ms']:>21.3f}   {row['whole_machine_ms']:>19.3f}"
        )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats")
    args = parser.parse_args()
    result = measure(args.quick)
    common.write_json("ssh_peers.json", result)
    print(report(result))


if __name__ == "__main__":
    main()
