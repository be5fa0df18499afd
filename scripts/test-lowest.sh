#!/usr/bin/env bash
# Runs the test suite with the lowest redis-py release that pyproject.toml allows, in an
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

# The floor of the redis requirement, e.g. 8.0 from "redis>=8.0,<9".
LOWEST="$("$PYTHON" - "$ROOT/pyproject.toml" <<'PY'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    deps = tomllib.load(f)["project"]["dependencies"]
floors = [m.group(1) for d in deps if (m := re.fullmatch(r"redis\s*>=\s*([\d.]+)\s*(,.*)?", d))]
if len(floors) != 1:
    sys.exit(f"test-lowest: no single 'redis>=X' requirement in {deps}")
print(floors[0])
PY
)"

rm -rf "$VENV"
say "creating $VENV with $PYTHON, the project and redis==$LOWEST"
"$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install --progress-bar off -q "$ROOT[test]" "redis==$LOWEST"
say "running the suite with redis-py $("$VENV/bin/python" -c 'import redis; print(redis.__version__)')"
cd "$ROOT"
exec "$VENV/bin/python" -m pytest "$@"
