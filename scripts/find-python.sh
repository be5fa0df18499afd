#!/usr/bin/env bash
# Finds the CPython 3.13 interpreter this project builds and runs with.
#
#   bash scripts/find-python.sh      prints its path (exit 1 with advice when there is none)
#   source scripts/find-python.sh    sets ZRM_PYTHON to its path (returns 1 when there is none)
#
# Order: ZRM_PYTHON when already set, the newest pyenv 3.13.x, /usr/bin/python3.13, then
# python3.13 on PATH. Each candidate is run, since pyenv's python3.13 shim exists on PATH even
# when pyenv's selected version is another one and then refuses to start.

_zrm_is_python313() {
    [[ -x "$1" ]] || return 1
    "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig
ok = sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 13)
sys.exit(0 if ok and not sysconfig.get_config_var("Py_GIL_DISABLED") else 1)
PY
}

_zrm_find_python313() {
    local candidate root
    local -a candidates=()

    if [[ -n "${ZRM_PYTHON:-}" ]]; then
        if _zrm_is_python313 "$ZRM_PYTHON"; then
            printf '%s\n' "$ZRM_PYTHON"
            return 0
        fi
        echo "find-python: ZRM_PYTHON=$ZRM_PYTHON is not a working CPython 3.13" >&2
        return 1
    fi

    root=""
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root 2>/dev/null || true)"
    fi
    if [[ -z "$root" ]]; then
        root="${PYENV_ROOT:-$HOME/.pyenv}"
    fi
    if [[ -d "$root/versions" ]]; then
        while IFS= read -r candidate; do
            [[ -n "$candidate" ]] && candidates+=("$candidate")
        done < <(compgen -G "$root/versions/3.13.*/bin/python3.13" | sort -rV || true)
    fi
    candidates+=("/usr/bin/python3.13")
    candidate="$(command -v python3.13 2>/dev/null || true)"
    [[ -n "$candidate" ]] && candidates+=("$candidate")

    for candidate in "${candidates[@]}"; do
        if _zrm_is_python313 "$candidate"; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done

    cat >&2 <<'MSG'
find-python: no working CPython 3.13 found (looked at pyenv's 3.13.*, /usr/bin/python3.13 and
python3.13 on PATH; free-threaded builds are not used). Install one, for example:
    pyenv install 3.13          (with pyenv)
    apt-get install python3.13 python3.13-venv python3.13-dev    (Debian releases that ship it)
or point ZRM_PYTHON at a CPython 3.13 interpreter.
MSG
    return 1
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    set -euo pipefail
    _zrm_find_python313
else
    # Sourced: leave the caller's shell options alone and only set ZRM_PYTHON.
    if _zrm_found="$(_zrm_find_python313)"; then
        ZRM_PYTHON="$_zrm_found"
        export ZRM_PYTHON
        unset _zrm_found
    else
        unset _zrm_found
        return 1
    fi
fi
