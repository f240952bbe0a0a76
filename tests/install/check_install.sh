#!/bin/sh
# Installs the build into a fresh prefix under a temporary folder (not the
# configured prefix), checks what was installed, and builds two consumers
# there: consumer/consumer.c through pkg-config and the CMake project
# consumer/ through find_package(velotrix). Each must run and move an
# integer over a loopback link. The temporary folder is removed at the end.
#
# Usage: check_install.sh BUILD_DIR LIBDIR C_COMPILER CMAKE GENERATOR [C_FLAGS]
#   LIBDIR: the library folder relative to the prefix (CMAKE_INSTALL_LIBDIR).
# Exits 0 when everything holds, 1 otherwise.
set -u
usage="usage: check_install.sh BUILD_DIR LIBDIR C_COMPILER CMAKE GENERATOR [C_FLAGS]"
build=${1:?$usage}
libdir=${2:?$usage}
cc=${3:?$usage}
cmake=${4:?$usage}
generator=${5:?$usage}
cflags=${6:-}
here=$(cd "$(dirname "$0")" && pwd)

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
    echo "$*"
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "install into $prefix failed"; }

# Only the public header, the library, the pkg-config file and the CMake
# package; no empty folder.
unexpected=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort |
    grep -vxE "include/velotrix\.h|$libdir/libvelotrix\.so(\.[0-9]+)*|$libdir/pkgconfig/velotrix\.pc|$libdir/cmake/velotrix/velotrix[A-Za-z-]*\.cmake")
[ -z "$unexpected" ] || fail "installed beyond the public interface: $unexpected"
empty=$(find "$prefix" -type d -empty)
[ -z "$empty" ] || fail "empty folders installed: $empty"
[ -f "$prefix/include/velotrix.h" ] || fail "velotrix.h is not installed"

# pkg-config: found from the prefix alone, pointing into it.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
pc_cflags=$(pkg-config --cflags velotrix) || fail "pkg-config does not find velotrix in $prefix"
pc_libs=$(pkg-config --libs velotrix) || fail "pkg-config gives no libraries"
# One include folder, the installed include/ (the path may be unnormalised).
set -- $pc_cflags
pc_include=$(cd "${1#-I}" 2>/dev/null && pwd -P)
[ $# -eq 1 ] && [ "${1#-I}" != "$1" ] && [ "$pc_include" = "$(cd "$prefix/include" && pwd -P)" ] ||
    fail "pkg-config --cflags: '$pc_cflags', expected -I$prefix/include alone"
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags $pc_cflags -o "$tmp/pkg_consumer" "$here/consumer/consumer.c" $pc_libs ||
    fail "the C consumer does not build through pkg-config"
LD_LIBRARY_PATH=$prefix/$libdir "$tmp/pkg_consumer" || fail "the pkg-config consumer failed"

# CMake: find_package from the prefix alone.
"$cmake" -S "$here/consumer" -B "$tmp/cmake_consumer" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXPECTED_PREFIX="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; fail "the CMake consumer does not configure"; }
"$cmake" --build "$tmp/cmake_consumer" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; fail "the CMake consumer does not build"; }
"$tmp/cmake_consumer/consumer" || fail "the CMake consumer failed"

echo "installed into $prefix and built both consumers"
