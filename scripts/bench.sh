#!/usr/bin/env bash
# Runs the benchmarks of redis_main (bench/README.md) after preparing the checkout: .venv with
# the project (scripts/setup.sh), then the benchmark tools in .venv. Arguments go to
# bench/run.py: --quick for a rough run, --only layer,memory,e2e,scaling for some steps. After
# it, bench/ssh.py compares the SSH tunnel with ssh -N -L and a direct connection (with --quick
# too, if given); `bash scripts/bench.sh ssh [--quick] [--profile]` runs only that one.
# Results: bench/results/*.json and bench/results/scaling.png; the tables are printed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"

PY="$ROOT/.venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# The "bench" dependency group of pyproject.toml: pyperf times, Cython 3 (with setuptools, which
# cythonize builds through) compiles the comparison variant, matplotlib draws the plot. hiredis
# is switched by bench/run.py itself.
if ! "$PY" - <<'PY' >/dev/null 2>&1
import sys
from importlib.metadata import version
import pyperf, matplotlib, setuptools, Cython
sys.exit(0 if version("Cython").startswith("3") else 1)
PY
then
    printf 'bench: installing pyperf, Cython 3, setuptools and matplotlib into .venv\n' >&2
    "$PY" -m pip install --progress-bar off -q --group "$ROOT/pyproject.toml:bench"
fi

cd "$ROOT"
if [[ "${1:-}" == "ssh" ]]; then
    shift
    exec "$PY" bench/ssh.py "$@"
fi
"$PY" bench/run.py "$@"
ssh_args=()
for arg in "$@"; do
    if [[ "$arg" == "--quick" ]]; then
        ssh_args+=(--quick)
    fi
done
exec "$PY" bench/ssh.py "${ssh_args[@]}"
