# The front panel: status LEDs, the RUN/STOP switch or the push button that stands in for it, and
# the display's brightness, contrast and backlight.
saved_features=$(fwsim eeprom features)
printf '\n# a three-LED board with push buttons (57) and an S1D13706 backlight (14) with contrast (12)\n'
show fwsim eeprom features 12,14,57
show fwctl led state 14
show fwctl led set 3 1 --user
show fwsim leds
show fwctl led show
printf '\n# the button held while the PLC is stopped: the runtime is asked to start\n'
show fwsim button press
show fwctl switch --watch --follow --plc 0 --samples 3 --interval 10
show fwsim button release
show fwctl display brightness 7
show fwctl display contrast 200
show fwctl display brightness
show fwsim display
printf '\n# a refused value gives the library'"'"'s code and its meaning\n'
show fwctl led set 1 7 || true
show fwsim eeprom features "${saved_features/none/}"
