# Sourced by the scripts that run the test suite (not run on its own).
#
# default_parallel_args ARG...: sets the array PARALLEL to the pytest-xdist options that a suite
# run gets unless its own arguments ARG... choose: one worker per core this process may use
# (nproc), with work stealing, so that a worker that drew the few long tests hands the rest of
# its queue to idle ones. PARALLEL stays empty when ARG... name the workers themselves (-n N,
# --numprocesses, --dist; -n 0 runs in this process), turn the plugin off (-p no:xdist), ask for
# a debugger (--pdb, --trace, which need the tests in this process), or when there is one core.
# Each worker is a pytest session of its own, with its own throwaway servers, ports and
# temporary folders (see tests/conftest.py).
default_parallel_args() {
    PARALLEL=()
    local arg previous=""
    for arg in "$@"; do
        case "$arg" in
            -n | -n* | --numprocesses | --numprocesses=* | --dist | --dist=* | -pno:xdist | --pdb | --trace)
                return 0
                ;;
        esac
        if [[ "$previous" == "-p" && "$arg" == "no:xdist" ]]; then
            return 0
        fi
        previous="$arg"
    done
    local cores
    cores="$(nproc 2>/dev/null || echo 1)"
    if ((cores > 1)); then
        PARALLEL=(-n "$cores" --dist worksteal)
    fi
}
