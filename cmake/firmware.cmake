# ---------------------------------------------------------------------------------------------
# The library: every userspace/<family>/*.cpp, C ABI exported through the checked-in symbol list.
# ---------------------------------------------------------------------------------------------
file(GLOB FW_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/userspace/*/*.cpp)
file(GLOB FW_PUBLIC_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/firmware/*.h)
file(GLOB FW_SYMBOL_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/symbols/*.txt)

# The linker exports exactly the names of the symbol lists (C++ helpers and template
# instantiations of the standard library stay local).
set(FW_EXPORTS "")
foreach(list ${FW_SYMBOL_LISTS})
  file(STRINGS ${list} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  list(APPEND FW_EXPORTS ${names})
endforeach()
# In the coverage build the library also exports gcov's __gcov_dump, so that a child that ends
# through _exit can write the library's counts too (see tests/support/coverage_exit.c).
if(FW_COVERAGE)
  list(APPEND FW_EXPORTS __gcov_dump)
endif()
list(SORT FW_EXPORTS)
list(JOIN FW_EXPORTS ";\n    " FW_EXPORT_LINES)
set(FW_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/libfirmware.map)
file(CONFIGURE OUTPUT ${FW_VERSION_SCRIPT} CONTENT "{\n  global:\n    ${FW_EXPORT_LINES};\n  local: *;\n};\n")

add_library(firmware SHARED ${FW_LIB_SOURCES})
target_include_directories(firmware
  PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${CMAKE_SOURCE_DIR}/userspace)
target_compile_options(firmware PRIVATE ${FW_WARNINGS})
set_target_properties(firmware PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${FW_VERSION_SCRIPT})
target_link_options(firmware PRIVATE "-Wl,--version-script=${FW_VERSION_SCRIPT}")
if(FW_COVERAGE)
  target_link_options(firmware PRIVATE "-Wl,-u,__gcov_dump") # linked in although nothing calls it
endif()
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 "--format=%h %cd" "--date=format:%Y/%m/%d %H:%M:%S" -- userspace/mlv_utils/initprocess.cpp OUTPUT_VARIABLE FW_INITPROCESS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
target_compile_definitions(firmware PRIVATE FW_BUILD_COMPILER="${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}" FW_INITPROCESS_REVISION="${FW_INITPROCESS_REVISION}")

# ---------------------------------------------------------------------------------------------
# The board simulator: never linked into the library, never installed for the controller.
#   fwsim_core      board state, simulated drivers and system programs (C++ API for tests, fwsim)
#   fwsim_interpose the POSIX call interposer (open/close/ioctl/mmap/...)
#   libfwsim.so     both, for LD_PRELOAD through `fwsim run`
#   fwsim           the command-line tool
# ---------------------------------------------------------------------------------------------
# nlohmann-json is header-only; like CLI11, a cross build sees only its folder of the PC's headers.
set(FW_JSON_INCLUDE ${CMAKE_BINARY_DIR}/nlohmann-json)
file(MAKE_DIRECTORY ${FW_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${FW_JSON_INCLUDE}/nlohmann SYMBOLIC)
# The default board description (sim/boards/default.json), compiled into the simulator.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/boards/default.json)
file(READ ${CMAKE_SOURCE_DIR}/sim/boards/default.json FW_DEFAULT_BOARD)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sim/default_board.cpp @ONLY CONTENT
  "extern \"C\" const char fwsim_default_board_json[];\nextern \"C\" const char fwsim_default_board_json[] = R\"fwjson(${FW_DEFAULT_BOARD})fwjson\";\n")
file(GLOB FW_SIM_CORE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/core/*.cpp ${CMAKE_SOURCE_DIR}/sim/devices/*.cpp)
# The reference runtime's default program, installed on every board made by fwsim init.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/rts/conveyor.ini)
file(READ ${CMAKE_SOURCE_DIR}/tools/rts/conveyor.ini FW_RTS_PROGRAM)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sim/default_rts_program.cpp @ONLY CONTENT
  "extern \"C\" const char fwsim_default_rts_program[];\nextern \"C\" const char fwsim_default_rts_program[] = R\"fwini(${FW_RTS_PROGRAM})fwini\";\n")
add_library(fwsim_core OBJECT ${FW_SIM_CORE} ${CMAKE_BINARY_DIR}/sim/default_board.cpp
  ${CMAKE_BINARY_DIR}/sim/default_rts_program.cpp)
target_include_directories(fwsim_core PUBLIC ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace ${CMAKE_SOURCE_DIR}/include ${FW_JSON_INCLUDE})
target_compile_options(fwsim_core PRIVATE ${FW_WARNINGS})

add_library(fwsim_interpose OBJECT ${CMAKE_SOURCE_DIR}/sim/interpose/interpose.cpp ${CMAKE_SOURCE_DIR}/sim/interpose/sync.cpp)
target_include_directories(fwsim_interpose PUBLIC ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace ${CMAKE_SOURCE_DIR}/include ${FW_JSON_INCLUDE})
# The interposer defines open and open64 side by side: no large-file or time64 renames here.
target_compile_options(fwsim_interpose PRIVATE ${FW_WARNINGS} -U_FILE_OFFSET_BITS -U_TIME_BITS)

add_library(fwsim_preload SHARED $<TARGET_OBJECTS:fwsim_core> $<TARGET_OBJECTS:fwsim_interpose>)
set_target_properties(fwsim_preload PROPERTIES OUTPUT_NAME fwsim)
target_link_libraries(fwsim_preload PRIVATE dl)

file(GLOB FW_SIM_TOOL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/tool/*.cpp)
add_executable(fwsim ${FW_SIM_TOOL} $<TARGET_OBJECTS:fwsim_core>)
target_include_directories(fwsim PRIVATE ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace ${CMAKE_SOURCE_DIR}/include ${FW_CLI11_INCLUDE} ${FW_JSON_INCLUDE})
target_compile_options(fwsim PRIVATE ${FW_WARNINGS})
target_compile_definitions(fwsim PRIVATE FWSIM_PRELOAD_DIR="${CMAKE_BINARY_DIR}/preload")
target_link_libraries(fwsim PRIVATE dl)
# The live view of `fwsim watch` draws with ncurses where the build's architecture has it (the
# PC's); elsewhere (the controller's) fwsim offers its snapshot (--once) only.
find_path(FW_CURSES_INCLUDE curses.h)
find_library(FW_CURSES_LIBRARY NAMES ncurses)
set(FW_HAVE_NCURSES 0)
if(FW_CURSES_INCLUDE AND FW_CURSES_LIBRARY)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_INCLUDES ${FW_CURSES_INCLUDE})
  set(CMAKE_REQUIRED_LIBRARIES ${FW_CURSES_LIBRARY})
  check_cxx_source_compiles("#include <curses.h>\nint main() { return initscr() == nullptr; }" FW_CURSES_LINKS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(FW_CURSES_LINKS)
    set(FW_HAVE_NCURSES 1)
    target_include_directories(fwsim PRIVATE ${FW_CURSES_INCLUDE})
    target_link_libraries(fwsim PRIVATE ${FW_CURSES_LIBRARY})
  endif()
endif()
target_compile_definitions(fwsim PRIVATE FWSIM_HAVE_NCURSES=${FW_HAVE_NCURSES})
message(STATUS "fwsim watch: live view ${FW_HAVE_NCURSES} (ncurses: ${FW_CURSES_LIBRARY})")
# fwsim run preloads $FWSIM_PRELOAD_DIR/$LIB/libfwsim.so: the loader expands $LIB for each
# program's own architecture, so programs of another class (the PC's 64-bit shell and tools)
# find the do-nothing stub there and print no warning.
include(cmake/preload.cmake)

# ---------------------------------------------------------------------------------------------
# fwctl: the controller's command-line tool, on the public API only.
# ---------------------------------------------------------------------------------------------
# CLI11 is header-only; a cross build must not see the rest of the PC's /usr/include.
set(FW_CLI11_INCLUDE ${CMAKE_BINARY_DIR}/cli11)
file(MAKE_DIRECTORY ${FW_CLI11_INCLUDE})
file(CREATE_LINK /usr/include/CLI ${FW_CLI11_INCLUDE}/CLI SYMBOLIC)
target_include_directories(fwsim PRIVATE ${FW_CLI11_INCLUDE})

file(GLOB FW_FWCTL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fwctl/*.cpp)
add_executable(fwctl ${FW_FWCTL_SOURCES})
target_include_directories(fwctl PRIVATE ${FW_CLI11_INCLUDE})
target_compile_options(fwctl PRIVATE ${FW_WARNINGS})
target_link_libraries(fwctl PRIVATE firmware)

# ---------------------------------------------------------------------------------------------
# rts: the reference PLC runtime, on the public API only (its program file in etc/rts.ini).
# ---------------------------------------------------------------------------------------------
file(GLOB FW_RTS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/rts/*.cpp)
add_executable(rts ${FW_RTS_SOURCES})
target_compile_options(rts PRIVATE ${FW_WARNINGS})
target_link_libraries(rts PRIVATE firmware)

# ---------------------------------------------------------------------------------------------
# Installation: library, headers, pkg-config file, CMake package config, fwctl.
# ---------------------------------------------------------------------------------------------
install(TARGETS firmware EXPORT firmwareTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${FW_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/firmware)
install(TARGETS fwctl rts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The pkg-config file finds its prefix from its own place, so an installed tree can be moved. It
# is only right in its installed place: it is made out of sight (not at the top of the build
# folder, where its prefix would name folders that are not there).
file(RELATIVE_PATH FW_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
file(REMOVE ${CMAKE_BINARY_DIR}/firmware.pc)
configure_file(${CMAKE_SOURCE_DIR}/cmake/firmware.pc.in ${CMAKE_BINARY_DIR}/CMakeFiles/install/firmware.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/CMakeFiles/install/firmware.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
include(CMakePackageConfigHelpers)
install(EXPORT firmwareTargets NAMESPACE firmware:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/firmware)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/firmwareConfig.cmake.in
  ${CMAKE_BINARY_DIR}/firmwareConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/firmware)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/firmwareConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/firmwareConfig.cmake ${CMAKE_BINARY_DIR}/firmwareConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/firmware)

# ---------------------------------------------------------------------------------------------
# Tests, benchmarks, fuzz targets.
# ---------------------------------------------------------------------------------------------
if(FW_TESTS)
  enable_testing()
  include(cmake/tests.cmake)
endif()
if(FW_BENCH)
  include(cmake/bench.cmake)
endif()
if(FW_FUZZ)
  include(cmake/fuzz.cmake)
endif()

# ---------------------------------------------------------------------------------------------
# Formatting: `cmake --build --preset host --target format-check` fails on unformatted sources;
# `--target format` rewrites them.
# ---------------------------------------------------------------------------------------------
find_program(FW_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(FW_CLANG_FORMAT)
  file(GLOB_RECURSE FW_FORMAT_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/userspace/*.cpp ${CMAKE_SOURCE_DIR}/userspace/*.h ${CMAKE_SOURCE_DIR}/include/*.h
    ${CMAKE_SOURCE_DIR}/sim/*.cpp ${CMAKE_SOURCE_DIR}/sim/*.h ${CMAKE_SOURCE_DIR}/tools/*.cpp ${CMAKE_SOURCE_DIR}/tools/*.h
    ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.h ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  add_custom_target(format-check COMMAND ${FW_CLANG_FORMAT} --dry-run -Werror ${FW_FORMAT_SOURCES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMENT "Checking the format of the sources")
  add_custom_target(format COMMAND ${FW_CLANG_FORMAT} -i ${FW_FORMAT_SOURCES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMENT "Formatting the sources")
endif()
