#!/usr/bin/env bash
# The strict checks of the C++ sources, one after the other; the first that fails stops the run.
#
#   bash scripts/strict.sh
#
#   1. A build with warnings as errors (ZRM_WERROR=ON) under g++, and one under clang++ that also
#      keeps the assertions (ZRM_ASSERTS=ON). Each is a plain CMake build in its own tree,
#      build/strict-g++ and build/strict-clang++; nothing is installed, .venv stays as it is.
#   2. The formatting, with the pinned clang-format (scripts/format.sh --check).
#   3. clang-tidy with the checks of .clang-tidy (every warning an error) over every source file,
#      using the compile database of the clang++ build.
#
# clang and clang-tidy come from Debian's packages, installed with apt-get when missing (as root).
# CMake is the one on PATH when it is 3.21 or newer, otherwise the PyPI package in .venv.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
# One compile or clang-tidy job per core.
JOBS="$(nproc)"

say() { printf 'strict: %s\n' "$*" >&2; }

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang-tidy >/dev/null 2>&1; then
    bash "$ROOT/scripts/apt-install.sh" strict clang clang-tidy
fi

# .venv gives the interpreter whose headers the builds use, and holds the pinned clang-format.
bash "$ROOT/scripts/setup.sh"

cmake_is_usable() {
    local version
    version="$("$1" --version 2>/dev/null | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')" || return 1
    [[ -n "$version" ]] && [[ "$(printf '3.21\n%s\n' "$version" | sort -V | head -1)" == 3.21 ]]
}
CMAKE="$(command -v cmake || true)"
if [[ -z "$CMAKE" ]] || ! cmake_is_usable "$CMAKE"; then
    CMAKE="$VENV/bin/cmake"
    if ! cmake_is_usable "$CMAKE"; then
        say "installing CMake from PyPI into .venv"
        "$VENV/bin/python" -m pip install --progress-bar off -q "cmake>=3.21"
    fi
fi

# strict_build COMPILER [CMAKE OPTIONS...]: configures and builds build/strict-COMPILER.
strict_build() {
    local compiler="$1" tree="$ROOT/build/strict-$1"
    shift
    say "building with $compiler and warnings as errors ($tree)"
    # The output is shown only when a step fails.
    if ! "$CMAKE" -S "$ROOT" -B "$tree" -DCMAKE_CXX_COMPILER="$compiler" \
        -DPython_EXECUTABLE="$VENV/bin/python" -DZRM_WERROR=ON "$@" >"$tree.log" 2>&1 ||
        ! "$CMAKE" --build "$tree" -j "$JOBS" >>"$tree.log" 2>&1; then
        cat "$tree.log" >&2
        say "the $compiler build failed"
        return 1
    fi
}

mkdir -p "$ROOT/build"
strict_build g++
strict_build clang++ -DZRM_ASSERTS=ON

say "checking the formatting"
bash "$ROOT/scripts/format.sh" --check

say "running clang-tidy"
cd "$ROOT"
# clang-tidy counts the warnings it hid in the Python headers on stderr; only findings are shown.
if ! find src -name '*.cpp' -print0 | LC_ALL=C sort -z |
    xargs -0 -P "$JOBS" -n 1 clang-tidy -p "build/strict-clang++" --quiet 2>&1 |
    { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }; then
    say "clang-tidy found faults"
    exit 1
fi
say "all strict checks passed"
