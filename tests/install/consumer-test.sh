#!/bin/sh
# consumer-test.sh BUILD_DIR TOOLCHAIN_FILE [EMULATOR...]
# Installs the built library into a scratch prefix and builds a user's program against it twice:
# with pkg-config and with CMake's find_package. Both programs must run and compute a CRC.
set -eu
build=$1 toolchain=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr
cmake --install "$build" --prefix "$prefix" >/dev/null
# The sanitizer build's library brings its runtime; a plain user program loads it second.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0

cat >"$work/user.c" <<'C'
#include <firmware/crc.h>
#include <stdio.h>
int main(void)
{
    unsigned crc = mlv_crc32_le(0xFFFFFFFFu, (const unsigned char *)"123456789", 9);
    printf("%08X\n", crc);
    return crc == 0x340BC6D9u ? 0 : 1;
}
C

# pkg-config
pcdir=$(dirname "$(find "$prefix" -name firmware.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs firmware)
libdir=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$pcdir pkg-config --variable=libdir firmware)
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$cc" ] || cc=$(grep -E '^set\(CMAKE_C_COMPILER ' "$toolchain" | sed 's/.* \(.*\))/\1/')
m32=""
grep -q -- '-m32' "$toolchain" && m32=-m32
# shellcheck disable=SC2086
$cc $m32 "$work/user.c" $flags -Wl,-rpath,"$libdir" -o "$work/user-pc"
test "$("$@" "$work/user-pc")" = 340BC6D9

# CMake package
mkdir "$work/proj"
cp "$work/user.c" "$work/proj/"
cat >"$work/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(user C)
find_package(firmware 2 REQUIRED)
add_executable(user user.c)
target_link_libraries(user PRIVATE firmware::firmware)
set_target_properties(user PROPERTIES BUILD_RPATH_USE_ORIGIN OFF)
CM
pkgdir=$(dirname "$(find "$prefix" -name firmwareConfig.cmake | head -n 1)")
cmake -S "$work/proj" -B "$work/proj/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dfirmware_DIR="$pkgdir" >/dev/null
cmake --build "$work/proj/build" >/dev/null
test "$("$@" "$work/proj/build/user")" = 340BC6D9
echo "pkg-config and find_package(firmware) both build and run a user's program"
