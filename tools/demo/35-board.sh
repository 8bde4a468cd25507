# Board services: retain data that survives a power cut once saved, the board's measurements, a
# watchdog that resets a board nobody triggers, and the IDCODE read through the JTAG pins.
printf '\n# feature bits 17 (touch-screen measurements), 39 (2500 mV reference), 59 (JTAG port)\n'
show fwsim eeprom features 17,39,59
show fwctl retain set 7 8
show fwctl retain write 7 0 0102030405060708
show fwctl retain save
show fwctl retain write 7 0 FFFF
show fwctl retain get 7
printf '\n# a power cut: the unsaved change is lost, the saved data comes back\n'
show fwsim power-cycle
show fwctl retain get 7
show fwsim measure temperature 30
show fwctl measure
show fwctl wd keepalive 1 --interval 200
printf '\n# nobody triggers the watchdog any more (time-out 1.6 s)\n'
sleep 1.8
show fwsim wd
show fwctl jtag idcode
