# Lays out libfwsim.so below build/preload/<$LIB of this architecture>/ and a do-nothing stub for
# the PC's own 64-bit programs below build/preload/lib/x86_64-linux-gnu/, so that a preloaded
# simulator reaches every program of the build's architecture and no loader warning is printed
# for the others (the shell, coreutils).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc")
  set(FW_PRELOAD_LIB lib/powerpc-linux-gnu)
else()
  set(FW_PRELOAD_LIB lib/i386-linux-gnu)
endif()
set_target_properties(fwsim_preload PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/preload/${FW_PRELOAD_LIB})
set(FW_PRELOAD_STUB ${CMAKE_BINARY_DIR}/preload/lib/x86_64-linux-gnu/libfwsim.so)
add_custom_command(OUTPUT ${FW_PRELOAD_STUB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/preload/lib/x86_64-linux-gnu
  COMMAND cc -shared -o ${FW_PRELOAD_STUB} -x c /dev/null
  COMMENT "Preload stub for the PC's 64-bit programs")
add_custom_target(fwsim_preload_stub ALL DEPENDS ${FW_PRELOAD_STUB})
add_dependencies(fwsim fwsim_preload fwsim_preload_stub)
