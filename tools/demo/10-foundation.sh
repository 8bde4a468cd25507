# The diagnostic event log and the CRC tool.
printf '\n# two events stored by the board'"'"'s drivers, read back through the library\n'
fwsim event 0x1E0200A1 0
fwsim event 0x7E0100A7 4294934527
show fwctl events
printf '123456789' > "$BOARD/tmp/check.txt"
show fwctl crc "$BOARD/tmp/check.txt"
show fwctl crc --be "$BOARD/tmp/check.txt"
