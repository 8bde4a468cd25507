# The PLC runtime's state and the real-time clock, against the simulated runtime and clock task.
printf '\n# the real-time clock task and the PLC runtime, started in the background\n'
"$BIN/fwsim" rtclock >/dev/null &
rtclock_pid=$!
"$BIN/fwsim" plc >/dev/null &
plc_pid=$!
trap 'kill "$rtclock_pid" "$plc_pid" 2>/dev/null || true; rm -rf "$BOARD"' EXIT
for _ in $(seq 100); do
    # each task makes its request pipe last
    [ -p "$BOARD/dev/rtf19" ] && [ -p "$BOARD/tmp/runplexfiforead" ] && break
    sleep 0.05
done
show fwctl time
show fwctl plc status
show fwctl plc command 2
show fwctl plc status
show fwctl plc command 1
show fwctl --json plc status
kill "$rtclock_pid" "$plc_pid"
wait "$rtclock_pid" "$plc_pid" 2>/dev/null || true
printf '\n# with both stopped\n'
show fwctl plc status || true
show fwctl time || true
