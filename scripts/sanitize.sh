#!/usr/bin/env bash
# Runs the whole test suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer. One command:
#
#   bash scripts/sanitize.sh [pytest arguments]
#
# The suite runs on one pytest-xdist worker per core, as with scripts/test.sh (`-n 0`: one process).
#
# It builds the project with the CMake option ZRM_SANITIZE=ON into its own virtual environment,
# .venv-asan (the ordinary .venv is left alone; the build tree is build/asan-<tag>), and then runs
# pytest with the sanitizer runtimes preloaded into the (uninstrumented) interpreter:
#
#   LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
#   PYTHONMALLOC=malloc          every Python object comes from malloc, so ASan sees it
#   ASAN_OPTIONS=detect_leaks=0  the interpreter keeps memory on purpose until exit
#
# Undefined behaviour aborts at once (the build uses -fno-sanitize-recover=undefined), and so does
# any ASan report; the exit code is pytest's, or the sanitizer's on a report. The memory test runs
# fewer rounds here (ZRM_MEMORY_ROUNDS, default 5000): under ASan it checks reference counts only.
#
# Environment: ZRM_PYTHON (interpreter, default: scripts/find-python.sh), CXX (compiler whose
# runtimes are preloaded; default g++, the compiler the build uses), ZRM_MEMORY_ROUNDS.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv-asan"
CXX="${CXX:-g++}"
export CXX

say() { printf 'sanitize: %s\n' "$*" >&2; }

command -v redis-server >/dev/null 2>&1 || bash "$ROOT/scripts/setup.sh"

ASAN_LIB="$("$CXX" -print-file-name=libasan.so)"
UBSAN_LIB="$("$CXX" -print-file-name=libubsan.so)"
for lib in "$ASAN_LIB" "$UBSAN_LIB"; do
    if [[ "$lib" != /* || ! -e "$lib" ]]; then
        say "$CXX has no sanitizer runtime ($lib); install it (Debian: apt-get install libasan8 libubsan1)"
        exit 1
    fi
done

if [[ ! -x "$VENV/bin/python" ]]; then
    PYTHON="${ZRM_PYTHON:-$(bash "$ROOT/scripts/find-python.sh")}"
    say "creating $VENV with $PYTHON"
    "$PYTHON" -m venv "$VENV"
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1
say "building with ZRM_SANITIZE=ON into $VENV"
# pip rebuilds a project given as a folder every time (the CMake tree in build/asan-<tag> makes
# that incremental) and installs it with the "test" dependency group (pip 25.1 or newer).
"$VENV/bin/python" -m pip install --progress-bar off -q "pip>=25.1"
ZRM_SANITIZE=ON "$VENV/bin/python" -m pip install --progress-bar off -q "$ROOT" --group "$ROOT/pyproject.toml:test" \
    -Ccmake.define.ZRM_SANITIZE=ON -Cbuild-dir="build/asan-{wheel_tag}"

# The installed module must really be the instrumented one.
if ! LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
    "$VENV/bin/python" - <<'PY'
import redis_main, subprocess, sys
out = subprocess.run(["nm", "-D", redis_main.__file__], capture_output=True, text=True).stdout
sys.exit(0 if "__asan_init" in out or "__asan_report" in out else 1)
PY
then
    say "the installed redis_main is not built with AddressSanitizer"
    exit 1
fi

cd "$ROOT"
# In parallel as scripts/test.sh runs it: each worker is an interpreter with the runtimes preloaded.
# shellcheck source=scripts/parallel.sh
source "$ROOT/scripts/parallel.sh"
default_parallel_args "$@"
say "running the test suite under ASan+UBSan"
exec env \
    LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    ZRM_MEMORY_ROUNDS="${ZRM_MEMORY_ROUNDS:-5000}" \
    "$VENV/bin/python" -m pytest -p no:cacheprovider "${PARALLEL[@]}" "$@"
