# Backplane control against the simulated bus driver: a failed bus re-initialised, control bits,
# an I/O watchdog that expires, the raw-data ring and the local input of the FPGA. As in the
# field-I/O fragment, each fwctl runs in an IPC namespace of its own where the system allows it.
io_ns=""
if unshare --ipc true 2>/dev/null; then io_ns="unshare --ipc"; fi
fwctl() { $io_ns "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
printf '\n# the bus driver runs in the background (10 ms cycles)\n'
"$BIN/fwsim" bus >/dev/null &
bus_driver=$!
show fwsim bus state 1 128
show fwctl bus reinit 1
show fwctl bus ctrl 1 0xF0 0x50
printf '\n# an I/O watchdog of 20 cycles, triggered once, then left to expire\n'
show fwctl wd io init 2 20
show fwctl wd io trigger 2
sleep 0.5
show fwctl wd io trigger 2 || true
show fwctl wd io reinit 2
printf '\n# the driver adds a raw-data record every 10 cycles\n'
show fwsim io raw rate 10
show fwctl io raw --for 0.35
show fwsim io raw rate 0
kill "$bus_driver"
wait "$bus_driver" || true
printf '\n# the local input (feature bit 54)\n'
show fwsim eeprom features 8,39,54
show fwsim fpga input 1
show fwctl io local
fwctl() { "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
