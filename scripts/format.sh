#!/usr/bin/env bash
# Formats the C++ sources with the pinned clang-format (from PyPI, installed into .venv when
# missing). `--check` only reports files that differ and exits non-zero if any does.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VERSION="19.1.7"
CLANG_FORMAT="$ROOT/.venv/bin/clang-format"

if [[ ! -x "$CLANG_FORMAT" ]] || [[ "$("$CLANG_FORMAT" --version)" != *" $VERSION"* ]]; then
    bash "$ROOT/scripts/setup.sh"
    "$ROOT/.venv/bin/python" -m pip install --progress-bar off -q "clang-format==$VERSION"
fi

mapfile -t files < <(cd "$ROOT" && find src -name '*.cpp' -o -name '*.hpp' | LC_ALL=C sort)
cd "$ROOT"
if [[ "${1:-}" == "--check" ]]; then
    exec "$CLANG_FORMAT" --dry-run --Werror "${files[@]}"
fi
exec "$CLANG_FORMAT" -i "${files[@]}"
