#!/usr/bin/env bash
# Checks the wheel as a user meets it, outside the checkout:
#
#   bash scripts/check-wheel.sh
#
# 1. builds the release files as scripts/wheel.sh --build-only does (the sdist, then the wheel from
#    the unpacked sdist in a new folder, repaired and its metadata checked) into a temporary
#    folder, so a file missing from the sdist fails here and not after a release;
# 2. installs it into a new virtual environment in that folder, with mypy (the "typecheck"
#    dependency group), and checks that the modules are imported from there;
# 3. from that folder, starts a throwaway redis-server on a free 127.0.0.1 port and runs a small
#    user program that makes one round trip through the store;
# 4. type-checks that program with `mypy --strict` against the installed stubs, and checks that
#    a configuration with a wrongly typed value is refused (so the stubs are really the ones used).
#
# The temporary folder and the server go at the end, whatever happened. The exit code is the
# first failing step's. Environment: ZRM_PYTHON (interpreter, default: scripts/find-python.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PIP_DISABLE_PIP_VERSION_CHECK=1

say() { printf 'check-wheel: %s\n' "$*" >&2; }

command -v redis-server >/dev/null 2>&1 || bash "$ROOT/scripts/setup.sh"
PYTHON="$(bash "$ROOT/scripts/find-python.sh")"

WORK="$(mktemp -d)"
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- 1. the wheel, built from the sdist ---------------------------------------------------------
say "building the sdist and the wheel from it into $WORK/dist"
wheel="$(ZRM_DIST="$WORK/dist" bash "$ROOT/scripts/wheel.sh" --build-only)"
wheels=("$wheel")
if [[ ! -f "${wheels[0]}" ]]; then
    say "scripts/wheel.sh gave no wheel: $wheel"
    exit 1
fi

# --- 2. a new environment -----------------------------------------------------------------------
say "installing ${wheels[0]##*/} into a new environment, $WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
PY="$WORK/venv/bin/python"
"$PY" -m pip install --progress-bar off -q "pip>=25.1"
"$PY" -m pip install --progress-bar off -q "${wheels[0]}" --group "$ROOT/pyproject.toml:typecheck"
cd "$WORK"
where="$("$PY" -c 'import redis_main, zenvik_log, zenvik_ssh, zenvik_var
for m in (redis_main, zenvik_log, zenvik_ssh, zenvik_var): print(m.__file__)')"
if grep -qv "^$WORK/venv/" <<<"$where"; then
    say "the new environment imports files outside it: $where"
    exit 1
fi

# --- 3. one round trip --------------------------------------------------------------------------
port="$("$PY" -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
mkdir "$WORK/redis"
redis-server --port "$port" --bind 127.0.0.1 --dir "$WORK/redis" --save "" --appendonly no \
    --daemonize no >"$WORK/redis/log" 2>&1 &
server_pid=$!

cat >"$WORK/user.py" <<'PY'
"""A user's program: one configuration, one store, one round trip."""

from __future__ import annotations

import sys
import time
from typing import TYPE_CHECKING

import redis
import redis_main

if TYPE_CHECKING:
    from redis_main import Config


def wait_for(port: int) -> None:
    client = redis.Redis(host="127.0.0.1", port=port)
    try:
        for _ in range(100):
            try:
                client.ping()
                return
            except redis.exceptions.ConnectionError:
                time.sleep(0.05)
        raise SystemExit(f"no redis-server answers on port {port}")
    finally:
        client.close()


def main(port: int) -> None:
    wait_for(port)
    config: Config = {"host": "127.0.0.1", "port": port, "max_connections": 4}
    store = redis_main.ZenvikRedisMain(config)
    store._set("wheel", "round trip")
    answer: str | None = store._get("wheel")
    size: int = store._get_size()
    if (answer, size) != ("round trip", 1):
        raise SystemExit(f"round trip gave {answer!r} and {size} keys")
    store._close()
    print("check-wheel: round trip through the installed wheel", file=sys.stderr)


if __name__ == "__main__":
    main(int(sys.argv[1]))
PY
"$PY" -W error "$WORK/user.py" "$port"

# --- 4. the type information --------------------------------------------------------------------
"$PY" -m mypy --strict --no-incremental user.py
cat >"$WORK/wrong.py" <<'PY'
from redis_main import Config

config: Config = {"host": "127.0.0.1", "port": "6379x"}
PY
if "$PY" -m mypy --strict --no-incremental wrong.py >"$WORK/wrong.log" 2>&1; then
    say "mypy accepted a Config with a text for port: the installed stubs are not in use"
    cat "$WORK/wrong.log" >&2
    exit 1
fi
say "mypy --strict accepts the user program and refuses a wrongly typed Config"
