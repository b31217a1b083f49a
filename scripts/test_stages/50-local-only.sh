#!/usr/bin/env bash
# The build for local-only users: remote support left out (no OpenSSL link)
# and the static library built. Installs it into a temporary prefix, checks
# that libvelk.so needs no TLS library, that a remote service is refused with
# -99, and that a C program links libvelk.a with the flags `pkg-config
# --static` gives and through velk::velk_static. The library alone is built,
# without tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh pkgconf
jobs=${VELK_JOBS:-$(nproc)}
build=build-local-only
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_WERROR=ON -DVELK_REMOTE=OFF \
  -DVELK_STATIC=ON >/dev/null
cmake --build "$build" -j"$jobs"
work=$(mktemp -d /tmp/velk-local-only-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(ls "$work"/prefix/lib*/libvelk.so.0)")
if readelf -d "$libdir/libvelk.so.0" | grep -Eq 'NEEDED.*lib(ssl|crypto)'; then
  echo "libvelk.so links the TLS library without remote support" >&2
  exit 1
fi
cat >"$work/remote.c" <<'PROGRAM'
#include <stdio.h>
#include <velk.h>
int main(void) {
  int service = 0;
  if (VelkLibInit(0) != 1) return 1;
  int code = VelkCreateService(&service, "127.0.0.1", 1, 0, NULL, NULL, NULL);
  if (code != VELK_CODE(VELK_E_NOT_IMPLEMENTED)) {
    fprintf(stderr, "a remote service gave %d\n", code);
    return 1;
  }
  if (VelkCreateService(&service, NULL, 0, 0, NULL, NULL, NULL) != 1) return 1;
  printf("local only: remote services give %d\n", code);
  return VelkDestroyService(service) == 1 && VelkLibShutDown() == 1 ? 0 : 1;
}
PROGRAM
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The static library: its own file named, then what it needs.
cc "$work/remote.c" $(pkg-config --cflags velk) "$libdir/libvelk.a" \
  $(pkg-config --static --libs-only-other --libs-only-l velk | sed 's/-lvelk//') -o "$work/static"
"$work/static"
if ldd "$work/static" | grep -q libvelk; then
  echo "the static program loads libvelk.so" >&2
  exit 1
fi
# velk::velk_static in a CMake project of C alone, linked by the C compiler.
mkdir "$work/cmake-static"
cat >"$work/cmake-static/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(static_consumer LANGUAGES C)
find_package(velk 0.1 REQUIRED)
add_executable(static_consumer ${CMAKE_CURRENT_SOURCE_DIR}/../remote.c)
target_link_libraries(static_consumer PRIVATE velk::velk_static)
PROJECT
cmake -S "$work/cmake-static" -B "$work/cmake-static/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-static/build" >/dev/null
"$work/cmake-static/build/static_consumer"
# The shared library, and the installed tool.
cc "$work/remote.c" $(pkg-config --cflags --libs velk) -Wl,-rpath,"$libdir" -o "$work/shared"
"$work/shared"
"$work/prefix/bin/velk" demo >/dev/null
