# Software update from a USB stick, and a diagnostic archive.
printf '\n# a stick with two packages; the second one fails with exit status 3\n'
STICK=$(mktemp -d /tmp/fwstick.XXXXXX)
mkdir -p "$STICK/autoinst" "$STICK/stage/opt/app"
echo 2.0 > "$STICK/stage/opt/app/version"
tar -czf "$STICK/autoinst/app-2.0.tgz" -C "$STICK/stage" .
cp "$STICK/autoinst/app-2.0.tgz" "$STICK/autoinst/extras.pack"
rm -rf "$STICK/stage"
show fwsim media add 0 "$STICK"
rm -rf "$STICK"
show fwsim pkg outcome extras.pack exit 3
show fwctl update list "$BOARD/media/usb0/autoinst"
show fwctl update usb || true
show cat "$BOARD/opt/app/version"
show fwsim pkg calls
printf '\n# diagnostic data: the boot log, the EEPROM and the kernel log buffer\n'
echo "booted" > "$BOARD/boot.log"
show fwctl gather --mode 0x0C010 2>/dev/null
show fwctl gather clean
