# INI settings files: reading and editing keys and list sections in place.
printf '\n# a settings file with a key section and a list section\n'
mkdir -p "$BOARD/flash/local/etc"
INI=$BOARD/flash/local/etc/syscfg.ini
printf '[extwatchdog]\nenabled=0\n\n[packages]\nbase\ntools\n' > "$INI"
show fwctl ini get "$INI" extwatchdog enabled
show fwctl ini set "$INI" extwatchdog enabled 1 --long
show fwctl ini set "$INI" extwatchdog mask 31 --hex
show fwctl ini set "$INI" display name "front panel" --string
show fwctl ini list "$INI" packages
show fwctl ini del "$INI" extwatchdog mask
show fwctl --json ini get "$INI" display name
show cat "$INI"
