#!/usr/bin/env bash
# Runs the test suite with pytest after preparing the checkout; arguments go to pytest, and its
# exit code is this script's. The suite runs in parallel, one pytest-xdist worker per core, unless
# the arguments choose otherwise: `-n 0` runs it in one process, `-n 4` on four workers (see
# scripts/parallel.sh); `-m "not slow"` leaves out the deliberately heavy tests.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
# shellcheck source=scripts/parallel.sh
source "$ROOT/scripts/parallel.sh"
default_parallel_args "$@"
cd "$ROOT"
# Every worker imports every test module, and pytest rewrites the asserts of each one: with the
# bytecode caches (in __pycache__, which git ignores) that takes about 1.7 s a worker instead of
# 4.6 s. So an environment that turns them off (PYTHONDONTWRITEBYTECODE) does not apply here.
unset PYTHONDONTWRITEBYTECODE
exec "$ROOT/.venv/bin/python" -m pytest "${PARALLEL[@]}" "$@"
