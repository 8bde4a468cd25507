# Field I/O: the default board's buses and modules, a masked write that the bus driver loops back
# to the module's input, a failed bus, and an AS-Interface slave.
# Each fwctl below runs in an IPC namespace of its own where the system allows it, so that the
# demo leaves no semaphore set of the fixed keys on this machine.
io_ns=""
if unshare --ipc true 2>/dev/null; then io_ns="unshare --ipc"; fi
fwctl() { $io_ns "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
show fwctl io list
show fwsim io show
show fwctl io write 1 1 0x5A --mask 0xFF
printf '\n# one bus cycle copies the outputs of loop-back modules to their inputs\n'
show fwsim bus cycle
show fwctl io read 1 1
show fwctl --json io read 3 2
printf '\n# a bus that reports state 128 refuses every access with the library'"'"'s code\n'
show fwsim bus state 0 128
show fwctl io read 1 1 || true
show fwsim bus state 0 1024
printf '\n# the AS-Interface master needs feature bit 8 (the EEPROM fragment has set it)\n'
show fwctl asi read 1001
show fwctl asi write 1001 0x3
show fwctl asi read 1002
show fwctl asi read 1006 || true
show fwsim asi show
fwctl() { "$BIN/fwsim" run -- "$BIN/fwctl" "$@"; }
