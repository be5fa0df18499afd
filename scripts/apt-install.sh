#!/usr/bin/env bash
# Installs Debian packages that a step of this checkout needs and the machine lacks:
#
#   bash scripts/apt-install.sh WHO PACKAGE...
#
# WHO prefixes the messages (the calling script's name). Run as root, it installs the packages
# with apt-get (a failure of apt-get is its exit code); otherwise it says what to install and
# exits with 2, leaving it to the caller whether that stops the run.
set -euo pipefail

who="$1"
shift
if [[ "$(id -u)" -ne 0 ]]; then
    printf '%s: %s missing and this is not root: install them (Debian: apt-get install %s)\n' \
        "$who" "$*" "$*" >&2
    exit 2
fi
printf '%s: installing %s with apt-get\n' "$who" "$*" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
