find_package(Threads REQUIRED)
# GoogleTest from the distribution's sources, built with this configuration's compiler and flags.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " FW_TEST_EMULATOR)
else()
  set(FW_TEST_EMULATOR "")
endif()

# Whether this machine gives a process an IPC namespace of its own (as root it does).
execute_process(COMMAND unshare --ipc true RESULT_VARIABLE FW_UNSHARE_RC OUTPUT_QUIET ERROR_QUIET)
if(FW_UNSHARE_RC EQUAL 0)
  set(FW_PRIVATE_IPC ON)
else()
  set(FW_PRIVATE_IPC OFF)
endif()

file(GLOB FW_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(fwtest STATIC ${FW_TEST_SUPPORT})
target_include_directories(fwtest PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/support ${FW_JSON_INCLUDE}
  PRIVATE ${CMAKE_BINARY_DIR}/fwtest ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace)
target_compile_options(fwtest PRIVATE ${FW_WARNINGS})
target_link_libraries(fwtest PUBLIC GTest::gtest)

# What every test knows of its build: where the built programs are, and how to start them (under
# qemu in the cross build).
configure_file(${CMAKE_SOURCE_DIR}/tests/support/fwtest_config.h.in ${CMAKE_BINARY_DIR}/fwtest/fwtest_config.h @ONLY)
set(FW_TEST_ENV "FW_TEST_BINDIR=${CMAKE_BINARY_DIR}")

# Programs that test cases start, with the simulator linked in as in a test executable.
add_executable(fwtest_node_child ${CMAKE_SOURCE_DIR}/tests/helpers/node_child.cpp
  $<TARGET_OBJECTS:fwsim_core> $<TARGET_OBJECTS:fwsim_interpose>)
target_include_directories(fwtest_node_child PRIVATE ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace ${CMAKE_SOURCE_DIR}/include)
target_compile_options(fwtest_node_child PRIVATE ${FW_WARNINGS})
target_link_libraries(fwtest_node_child PRIVATE Threads::Threads dl)

# One executable per tests/*_test.cpp, with the simulator linked in (its definitions of open,
# ioctl, mmap, ... take precedence for the library's calls). Each test case is its own CTest test.
file(GLOB FW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(src ${FW_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} $<TARGET_OBJECTS:fwsim_core> $<TARGET_OBJECTS:fwsim_interpose>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/userspace ${FW_JSON_INCLUDE})
  target_compile_options(${name} PRIVATE ${FW_WARNINGS})
  target_link_libraries(${name} PRIVATE firmware fwtest GTest::gtest_main GTest::gmock Threads::Threads dl)
  # White-box tests of internal code name its sources in a line "// fwtest-internal: FILE...".
  file(STRINGS ${src} internal REGEX "^// fwtest-internal: ")
  foreach(line ${internal})
    string(REGEX REPLACE "^// fwtest-internal: " "" files "${line}")
    separate_arguments(files)
    list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
    target_sources(${name} PRIVATE ${files})
  endforeach()
  if(FW_COVERAGE)
    # Children of the tests end through _exit, which skips gcov's exit-time write: the wrapper
    # writes the counts of the program and of the library first.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/coverage_exit.c)
    # gcov's own __gcov_dump is taken from its archive ahead of the library's exported one.
    target_link_options(${name} PRIVATE -Wl,--wrap=_exit -Wl,-u,__gcov_dump -lgcov)
  endif()
  add_dependencies(${name} fwctl fwsim fwtest_node_child rts)
  # Tests of System V semaphore sets (a line "// fwtest-sysv") run each in an IPC namespace of
  # their own (tests/support/sysv.h); where this machine refuses one, CTest runs them one at a time.
  set(locks "")
  file(STRINGS ${src} sysv REGEX "^// fwtest-sysv$")
  if(sysv AND NOT FW_PRIVATE_IPC)
    set(locks RESOURCE_LOCK sysv)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "${FW_TEST_ENV}" LABELS unit ${locks})
endforeach()

# Every public header compiles on its own, as C11 and as C++.
foreach(header ${FW_PUBLIC_HEADERS})
  get_filename_component(hname ${header} NAME_WE)
  add_test(NAME header.c.${hname}
    COMMAND ${CMAKE_C_COMPILER} -std=c11 -Wall -Wextra -Werror -fsyntax-only
            -I${CMAKE_SOURCE_DIR}/include -include ${header} -x c /dev/null)
  add_test(NAME header.cxx.${hname}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
            -I${CMAKE_SOURCE_DIR}/include -include ${header} -x c++ /dev/null)
endforeach()

# The library exports exactly the names of the checked-in lists.
if(FW_COVERAGE)
  set(FW_SYMBOLS_ALLOWED __gcov_dump)
else()
  set(FW_SYMBOLS_ALLOWED "")
endif()
add_test(NAME exported_symbols
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:firmware> "-DALLOWED=${FW_SYMBOLS_ALLOWED}"
          -DLISTS=${CMAKE_SOURCE_DIR}/symbols -P ${CMAKE_SOURCE_DIR}/cmake/check_symbols.cmake)

# A user's program finds the installed library with pkg-config and with find_package.
add_test(NAME install_consumers
  COMMAND ${CMAKE_SOURCE_DIR}/tests/install/consumer-test.sh ${CMAKE_BINARY_DIR} ${CMAKE_TOOLCHAIN_FILE}
          ${CMAKE_CROSSCOMPILING_EMULATOR})

# fwsim watch's live view is tested in a terminal where the build has the terminal library.
if(TARGET watch_test)
  target_compile_definitions(watch_test PRIVATE FWSIM_HAVE_NCURSES=${FW_HAVE_NCURSES})
endif()

# ./run demo's scenario (tools/demo/main.sh), on the PC build, whose programs it runs directly; it
# fails at the first step whose outcome does not come. Where the machine gives no IPC namespace of
# its own, it takes the lock the System V tests share.
if(TARGET rts AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(FW_PRIVATE_IPC)
    add_test(NAME demo.main COMMAND ${CMAKE_SOURCE_DIR}/tools/demo/main.sh ${CMAKE_BINARY_DIR})
  else()
    add_test(NAME demo.main COMMAND flock /tmp/libfirmware-sysv-tests.lock
      ${CMAKE_SOURCE_DIR}/tools/demo/main.sh ${CMAKE_BINARY_DIR})
  endif()
  set_tests_properties(demo.main PROPERTIES TIMEOUT 180 LABELS demo)
endif()
