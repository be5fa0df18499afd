#!/usr/bin/env bash
# Runs the test suite with pytest after preparing the checkout; arguments go to pytest, and its
# exit code is this script's.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" -m pytest "$@"
