# The device EEPROM: what it says about the board, its network and serial-port settings, and
# carrying them over a repair with a saved image.
printf '\n# the board gets feature bits 8 (AS-Interface master) and 39 (2500.0 reference)\n'
show fwsim eeprom features 8,39
show fwctl info
show fwsim eeprom get 200 6
show fwctl net show
show fwctl net set ip 10.0.0.17
show fwctl net set serial 1
printf '\n# a refused value gives the library'"'"'s code and its meaning\n'
show fwctl net set link 5 || true
show fwctl eeprom save "$BOARD/tmp/device.eeprom"
printf '\n# after a repair the settings are lost ...\n'
show fwctl net set ip 192.168.0.100
printf '\n# ... and the saved image of the same device brings them back\n'
show fwctl eeprom restore "$BOARD/tmp/device.eeprom"
show fwctl net show
printf '\n# an image of another device is refused (a different serial number)\n'
show fwsim eeprom set 20 99
show fwctl eeprom restore "$BOARD/tmp/device.eeprom" || true
