#!/usr/bin/env bash
# A short tour of fwctl on a simulated board in a temporary directory (./run tour). Each family
# adds a fragment NN-<family>.sh beside this file; fragments run in order with these variables set:
#   BIN     the build folder (fwctl, fwsim)
#   BOARD   the simulated board's root (LIBFIRMWARE_ROOT)
# and these functions: show CMD... (prints the command, then runs it), fwctl ..., fwsim ...
set -euo pipefail
BIN=$1
here=$(cd "$(dirname "$0")" && pwd)
BOARD=$(mktemp -d /tmp/fwdemo.XXXXXX)
trap 'rm -rf "$BOARD"' EXIT
export LIBFIRMWARE_ROOT=$BOARD
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

fwctl() { "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
fwsim() { "$BIN/fwsim" "$@"; }
show() {
    printf '\n$ %s\n' "$*"
    "$@"
}

show fwsim init "$BOARD"
for fragment in "$here"/[0-9][0-9]-*.sh; do
    # shellcheck source=/dev/null
    . "$fragment"
done
printf '\nThe board was in %s (removed now).\n' "$BOARD"
