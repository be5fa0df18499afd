#!/usr/bin/env bash
# Checks the Python sources with ruff, as configured in pyproject.toml: the lint rules, then the
# formatting. `--fix` applies ruff's safe fixes and formats the files instead of only checking.
# Runs scripts/setup.sh first (ruff comes with the "dev" dependency group into .venv); the exit
# code is the first failing check's.
#
#   bash scripts/lint.sh [--fix]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
RUFF="$ROOT/.venv/bin/ruff"
cd "$ROOT"
if [[ "${1:-}" == "--fix" ]]; then
    "$RUFF" check --fix .
    exec "$RUFF" format .
fi
status=0
"$RUFF" check . || status=$?
"$RUFF" format --check --diff . || status=$((status ? status : $?))
exit "$status"
