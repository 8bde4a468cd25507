#!/usr/bin/env bash
# ./run demo: the reference PLC runtime (rts) runs its default program, a conveyor, on a simulated
# board in a temporary directory, and a short scenario is played on it with fwsim (inputs, the bus,
# a USB stick) and fwctl, with a snapshot of the board (fwsim watch --once) after each step:
#   1. the start button starts the conveyor      5. a restart (SIGTERM, start again) keeps the count
#   2. the light barrier counts parts            6. an update from a simulated USB stick
#   3. a STOP from fwctl plc command 2           7. fwctl plc status and the event log
#   4. a bus fault and its re-initialisation
# Usage: main.sh BUILD_DIR (the PC build: fwsim, fwctl, rts). Every process it starts is bounded
# (timeout) and ended when it ends; the board is removed.
set -euo pipefail
# The runtime's semaphore sets have fixed keys: where the machine allows it, the demo runs in an
# IPC namespace of its own, so that it meets neither another run nor tests running meanwhile.
if [ -z "${FW_DEMO_IPC:-}" ] && unshare --ipc true 2>/dev/null; then
    FW_DEMO_IPC=1 exec unshare --ipc "$0" "$@"
fi
BIN=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
start_time=$(date +%s)

BOARD=$(mktemp -d /tmp/fwplc.XXXXXX)
STICK=$(mktemp -d /tmp/fwstick.XXXXXX)
LOGS=$BOARD/demo-logs
export LIBFIRMWARE_ROOT=$BOARD
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
limit=120 # seconds any process of the demo may live
bus_pid=
rts_pid=

stop_process() { # PID
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
finish() {
    local rc=$?
    stop_process "$rts_pid"
    stop_process "$bus_pid"
    if [ "$rc" -ne 0 ] && [ -d "$LOGS" ]; then
        for f in "$LOGS"/*; do
            [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -n 20 "$f"; }
        done >&2
    fi
    rm -rf "$BOARD" "$STICK"
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

fwsim() { "$BIN/fwsim" "$@"; }
fwctl() { "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
show() {
    printf '$ %s\n' "$*"
    "$@"
}
step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
fail() {
    echo "demo: $*" >&2
    exit 1
}

# A figure of the runtime's figures file ("state", "counter parts", ...).
figure() {
    local f=$BOARD/var/run/rts.status
    [ -f "$f" ] || return 0
    awk -v key="$*" 'index($0, key " ") == 1 { print substr($0, length(key) + 2); exit }' "$f"
}
# Output channel 1 of module 301 (motor bit 0, lamp bit 1), as a number.
outputs() {
    local v
    v=$(fwsim io show | awk '$2 == 301 && $4 == "out" && $5 == 1 { print $7; exit }')
    echo $((${v:-0}))
}
wait_for() { # DESCRIPTION COMMAND...: up to 10 s
    local what=$1
    shift
    for _ in $(seq 200); do
        "$@" && return 0
        sleep 0.05
    done
    fail "gave up waiting for $what"
}
state_is() { [ "$(figure state)" = "$1" ]; }
reinit_requested() { fwsim io show | grep -q "^bus $1: .*re-initialisation 32,"; }
motor_is() { [ $(($(outputs) & 1)) -eq "$1" ]; }
parts_are() { [ "$(figure counter parts)" = "$1" ]; }
snapshot() { show fwsim watch --once "$@"; }

start_bus() {
    timeout "$limit" "$BIN/fwsim" bus --period 10 >>"$LOGS/bus.log" 2>&1 &
    bus_pid=$!
}
start_runtime() {
    rm -f "$BOARD/var/run/rts.status" # the last run's figures
    timeout "$limit" "$BIN/fwsim" run -- "$BIN/rts" -l notice >>"$LOGS/rts.log" 2>&1 &
    rts_pid=$! # timeout's; the runtime is its child
    wait_for "the runtime to run" state_is running
}
stop_runtime() {
    show kill -TERM "$(figure pid)"
    wait "$rts_pid" 2>/dev/null || true
    rts_pid=
}
# Holds input channel 1 of module 301 at VALUE for 100 ms (ten cycles), then lets it go.
pulse() {
    fwsim io set 301 1 "$1"
    sleep 0.1
    fwsim io set 301 1 0
    sleep 0.1
}

printf '# The reference runtime on a simulated board in %s\n' "$BOARD"
show fwsim init "$BOARD" --features 8 # feature bit 8: an AS-Interface master is fitted
mkdir -p "$LOGS" "$BOARD/var/run"
show fwsim switch 1 # the RUN/STOP switch at RUN
if [ ! -f "$BOARD/flash/local/etc/rts.ini" ]; then
    mkdir -p "$BOARD/flash/local/etc"
    cp "$top/tools/rts/conveyor.ini" "$BOARD/flash/local/etc/rts.ini"
fi
fwsim io show | awk '$2 == 301 { found = 1 } END { exit !found }' \
    || fail "the board has no module 301 (the conveyor's buttons, light barrier, motor and lamp)"
say "the program: $BOARD/flash/local/etc/rts.ini (module 301: input 1 bit 0 START, bit 1 STOP,"
say "bit 2 light barrier; output 1 bit 0 motor, bit 1 lamp; AS-i slave 1001 bit 0 the door)"
start_bus
say "fwsim bus runs the buses every 10 ms"
start_runtime
say "rts runs the program every 10 ms (pid $(figure pid)); it has armed the board watchdog"
snapshot --only panel,plc,watchdog

step "1. The start button starts the conveyor"
show fwsim io set 301 1 1
sleep 0.1
show fwsim io set 301 1 0
wait_for "the motor to start" motor_is 1
snapshot --only panel,plc,buses --bus 3

step "2. The light barrier counts parts"
for n in 1 2 3; do
    say "a part passes the light barrier (input bit 2)"
    pulse 4
done
wait_for "three parts counted" parts_are 3
snapshot --only plc

step "3. A STOP from fwctl stops the PLC: outputs to their defaults"
show fwctl plc command 2
wait_for "the runtime to stop" state_is stopped
wait_for "the motor to stop" motor_is 0
show fwctl plc status
snapshot --only panel,plc,buses --bus 3
say "and back to RUN, then START again"
show fwctl plc command 1
wait_for "the runtime to run" state_is running
pulse 1
wait_for "the motor to start" motor_is 1

step "4. Bus 3 fails; the runtime shows its error and re-initialises the bus"
say "(the bus driver pauses meanwhile, so that the fault stays on screen)"
stop_process "$bus_pid"
bus_pid=
show fwsim bus state 3 128
wait_for "the error state" state_is error
wait_for "the runtime's re-initialisation request" reinit_requested 3
snapshot --only panel,plc,buses --bus 3
say "the bus driver runs again and carries the re-initialisation out; the runtime goes back to RUN"
start_bus
wait_for "the runtime to recover" state_is running
snapshot --only panel,plc,buses --bus 3
say "after a fault the belt waits for START"
pulse 1
wait_for "the motor to start" motor_is 1

step "5. A restart keeps the count (retained)"
stop_runtime
say "figures file after the stop: state $(figure state); PID file: $([ -e "$BOARD/var/run/rts.pid" ] && echo present || echo removed)"
start_runtime
say "started again (pid $(figure pid))"
wait_for "the count to come back" parts_are 3
snapshot --only plc

step "6. An update from a simulated USB stick, installed when the runtime starts"
mkdir -p "$STICK/autoinst" "$STICK/stage/opt/conveyor"
echo "conveyor 1.1" >"$STICK/stage/opt/conveyor/VERSION"
tar -czf "$STICK/autoinst/conveyor-1.1.tgz" -C "$STICK/stage" .
rm -rf "$STICK/stage"
show fwsim media add 0 "$STICK"
stop_runtime
start_runtime
show cat "$BOARD/opt/conveyor/VERSION"
show cat "$BOARD/media/usb0/autoinst/updatestate.ini"
show fwsim media remove 0

step "7. The whole board, the PLC's state and the event log"
snapshot
show fwctl plc status
show fwsim events

stop_runtime
stop_process "$bus_pid"
bus_pid=
printf '\nThe demo took %d s; the board was in %s (removed now).\n' "$(($(date +%s) - start_time))" "$BOARD"
