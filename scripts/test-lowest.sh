#!/usr/bin/env bash
# Runs the test suite with the lowest redis-py and paramiko releases that pyproject.toml allows, in an
# environment of its own, .venv-lowest (made anew at every run, so nothing of the ordinary .venv
# carries over); arguments go to pytest, and its exit code is this script's.
#
#   bash scripts/test-lowest.sh [pytest arguments]
#
# Environment: ZRM_PYTHON (interpreter, default: scripts/find-python.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv-lowest"
export PIP_DISABLE_PIP_VERSION_CHECK=1

say() { printf 'test-lowest: %s\n' "$*" >&2; }

command -v redis-server >/dev/null 2>&1 || bash "$ROOT/scripts/setup.sh"
PYTHON="$(bash "$ROOT/scripts/find-python.sh")"

# The floors of the redis and paramiko requirements, e.g. "redis==8.0 paramiko==3.5" from
# "redis>=8.0,<9" and "paramiko>=3.5,<6".
read -r -a PINS <<<"$("$PYTHON" - "$ROOT/pyproject.toml" <<'PY'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    deps = tomllib.load(f)["project"]["dependencies"]
pins = []
for name in ("redis", "paramiko"):
    floors = [m.group(1) for d in deps if (m := re.fullmatch(rf"{name}\s*>=\s*([\d.]+)\s*(,.*)?", d))]
    if len(floors) != 1:
        sys.exit(f"test-lowest: no single '{name}>=X' requirement in {deps}")
    pins.append(f"{name}=={floors[0]}")
print(" ".join(pins))
PY
)"

rm -rf "$VENV"
say "creating $VENV with $PYTHON, the project and ${PINS[*]}"
"$PYTHON" -m venv "$VENV"
# The test tools are the "test" dependency group, which pip installs from 25.1 on.
"$VENV/bin/python" -m pip install --progress-bar off -q "pip>=25.1"
"$VENV/bin/python" -m pip install --progress-bar off -q "$ROOT" --group "$ROOT/pyproject.toml:test" "${PINS[@]}"
say "running the suite with $("$VENV/bin/python" -c 'import paramiko, redis; print(f"redis-py {redis.__version__}, paramiko {paramiko.__version__}")')"
cd "$ROOT"
exec "$VENV/bin/python" -m pytest "$@"
