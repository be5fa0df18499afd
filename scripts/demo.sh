#!/usr/bin/env bash
# Runs examples/demo.py against a throwaway redis-server, after preparing the checkout.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" examples/demo.py "$@"
