# Fuzz targets: fuzz/<name>_fuzz.cpp, built with clang's libFuzzer (i386, with AddressSanitizer
# and UndefinedBehaviorSanitizer) in a sub-build of their own, together with the library's
# sources. Each runs for a bounded time on a copy of its seed corpus fuzz/corpus/<name>/.
find_program(FW_CLANGXX NAMES clang++-14 clang++)
if(NOT FW_CLANGXX)
  message(STATUS "clang not found: fuzz targets are not built")
  return()
endif()
include(ExternalProject)
set(FW_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz-build)
ExternalProject_Add(fuzz_targets
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${FW_FUZZ_BIN}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FW_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DFW_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
set(FW_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs in the test suite")
file(GLOB FW_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${FW_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_test(NAME fuzz.${corpus}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run-fuzz ${FW_FUZZ_BIN}/${name}
            ${CMAKE_SOURCE_DIR}/fuzz/corpus/${corpus} ${FW_FUZZ_SECONDS})
  set_tests_properties(fuzz.${corpus} PROPERTIES TIMEOUT 300 ENVIRONMENT "${FW_TEST_ENV}")
endforeach()
