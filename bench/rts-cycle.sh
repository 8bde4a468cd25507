#!/usr/bin/env bash
# The reference runtime's scan cycle on the simulated default board: the default program runs
# for SECONDS (10) at a 10 ms and at a 1 ms period with the bus driver cycling every millisecond;
# prints the runtime's own figures (work per cycle without the sleep, wake-up jitter, overruns).
# The boards live on a tmpfs where there is one (/dev/shm), as the controller's /tmp and /var/run
# do: on a disk the simulated drivers' state files would time the PC's journal, not the runtime.
#     bench/rts-cycle.sh BUILD_DIR [SECONDS]
set -euo pipefail
bin=$1
seconds=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -p "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

for period in 10 1; do
    board=$work/board-$period
    "$bin/fwsim" init "$board" --features 8 >/dev/null
    "$bin/fwsim" switch --root "$board" 1 >/dev/null
    mkdir -p "$board/var/run" "$board/flash/local/etc"
    sed "s/^period *=.*/period = $period/" "$src/tools/rts/conveyor.ini" >"$board/flash/local/etc/rts.ini"
    "$bin/fwsim" bus --root "$board" --period 1 >/dev/null 2>&1 &
    pids+=($!)
    "$bin/fwsim" run --root "$board" -- "$bin/rts" -l error -p "$board/var/run/rts.pid" >/dev/null 2>&1 &
    rts=$!
    pids+=($rts)
    sleep "$seconds"
    kill -TERM "$rts"
    wait "$rts" || true
    awk -v p="$period" '
        $1 == "cycles" { cycles = $2 }
        $1 == "overruns" { overruns = $2 }
        $1 == "cycle_us" { min = $3; mean = $4; max = $5 }
        $1 == "jitter_us" { jmean = $3; jmax = $4 }
        END { printf "period %2d ms: %7d cycles, work per cycle %s us mean (min %s, max %s), jitter %s us mean, %s us max, %d overruns\n",
                     p, cycles, mean, min, max, jmean, jmax, overruns }' "$board/var/run/rts.status"
done
