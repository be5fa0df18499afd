#!/usr/bin/env bash
# Prepares this checkout for the demo and the tests: redis-server on the machine, and .venv with
# CPython 3.13, the project and the checkout's tools (the "dev" dependency group of pyproject.toml:
# the test tools and ruff). Safe to run again: the install step is skipped while the sources, the
# extras, the groups and the build settings are unchanged.
#
# Environment:
#   ZRM_PYTHON      interpreter to use (default: found by scripts/find-python.sh)
#   ZRM_EXTRAS      the package's extras to install (default: none; e.g. hiredis)
#   ZRM_GROUPS      dependency groups of pyproject.toml to install (default: dev; e.g. dev,bench)
#   ZRM_REINSTALL   set to 1 to reinstall even when nothing changed
#   ZRM_SANITIZE, ZRM_WERROR, ZRM_ASSERTS   build options (ON/OFF) passed to CMake; a change
#                   reinstalls
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
EXTRAS="${ZRM_EXTRAS:-}"
GROUPS_WANTED="${ZRM_GROUPS:-dev}"

say() { printf 'setup: %s\n' "$*" >&2; }

# --- redis-server -----------------------------------------------------------------------------
# The tests and the demo start their own throwaway servers on free ports; the Debian service that
# the package may start on 6379 is never used, so it is stopped right after installing.
stop_debian_redis_service() {
    if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
        systemctl stop redis-server >/dev/null 2>&1 || true
        systemctl disable redis-server >/dev/null 2>&1 || true
    elif [[ -x /etc/init.d/redis-server ]]; then
        /etc/init.d/redis-server stop >/dev/null 2>&1 || true
    fi
}

if ! command -v redis-server >/dev/null 2>&1; then
    bash "$ROOT/scripts/apt-install.sh" setup redis-server
    stop_debian_redis_service
    if ! command -v redis-server >/dev/null 2>&1; then
        say "apt-get finished but redis-server is still not on PATH"
        exit 1
    fi
fi

# --- sshd and ssh-keygen, for the SSH tunnel tests ----------------------------------------------
# The tests run their own sshd with their own configuration on a free loopback port; the Debian
# service that the package may start on port 22 is never used, so it is stopped right after
# installing. Only the tests need these, so a machine without them can still run the demo.
if [[ ! -x /usr/sbin/sshd ]] || ! command -v ssh-keygen >/dev/null 2>&1; then
    status=0
    bash "$ROOT/scripts/apt-install.sh" setup openssh-server openssh-client || status=$?
    if [[ "$status" -eq 2 ]]; then
        say "until then the SSH tests will fail"
    elif [[ "$status" -ne 0 ]]; then
        exit "$status"
    elif [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
        systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
    elif [[ -x /etc/init.d/ssh ]]; then
        /etc/init.d/ssh stop >/dev/null 2>&1 || true
    fi
fi

# --- virtual environment ----------------------------------------------------------------------
venv_is_313() {
    [[ -x "$VENV/bin/python" ]] &&
        "$VENV/bin/python" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' \
            >/dev/null 2>&1
}

if ! venv_is_313; then
    PYTHON="$(bash "$ROOT/scripts/find-python.sh")"
    if [[ -e "$VENV" ]]; then
        say "replacing $VENV (not a working Python 3.13 environment)"
        rm -rf "$VENV"
    fi
    say "creating $VENV with $PYTHON"
    "$PYTHON" -m venv "$VENV"
fi

# --- the project ------------------------------------------------------------------------------
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Everything that goes into the built wheel, plus the settings that change the build.
install_fingerprint() {
    (
        cd "$ROOT"
        printf 'extras=%s groups=%s sanitize=%s werror=%s asserts=%s\n' "$EXTRAS" "$GROUPS_WANTED" "${ZRM_SANITIZE:-}" \
            "${ZRM_WERROR:-}" "${ZRM_ASSERTS:-}"
        "$VENV/bin/python" -c 'import sys; print(sys.version)'
        local -a inputs=()
        local path
        for path in pyproject.toml CMakeLists.txt README.md src python; do
            [[ -e "$path" ]] && inputs+=("$path")
        done
        find "${inputs[@]}" -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
            LC_ALL=C sort -z | xargs -0 -r sha256sum
    ) | sha256sum | cut -d' ' -f1
}

# True when the venv's pip installs dependency groups (`pip install --group`, pip 25.1).
pip_groups_ok() {
    "$VENV/bin/python" - <<'PY'
import sys
from importlib.metadata import version
sys.exit(0 if tuple(int(p) for p in version("pip").split(".")[:2]) >= (25, 1) else 1)
PY
}

STAMP="$VENV/.zrm-installed"
fingerprint="$(install_fingerprint)"
if [[ "${ZRM_REINSTALL:-0}" != 1 && -f "$STAMP" && "$(cat "$STAMP")" == "$fingerprint" ]]; then
    say "project already installed in .venv and unchanged"
else
    rm -f "$STAMP"
    say "installing the project into .venv (extras: ${EXTRAS:-none}; groups: $GROUPS_WANTED)"
    # Dependency groups need pip 25.1 or newer; a venv brings the pip of its interpreter.
    pip_groups_ok || "$VENV/bin/python" -m pip install --progress-bar off -q "pip>=25.1"
    group_args=()
    IFS=, read -r -a group_names <<<"$GROUPS_WANTED"
    for name in "${group_names[@]}"; do
        if [[ -n "$name" ]]; then
            group_args+=(--group "$ROOT/pyproject.toml:$name")
        fi
    done
    # The CMake tree stays in build/<wheel tag> between runs, so a reinstall compiles only what
    # changed; a plain `pip install .` builds in a temporary folder instead.
    "$VENV/bin/python" -m pip install --progress-bar off -q "$ROOT${EXTRAS:+[$EXTRAS]}" \
        "${group_args[@]}" -Cbuild-dir="$ROOT/build/{wheel_tag}"
    printf '%s\n' "$fingerprint" >"$STAMP"
fi
