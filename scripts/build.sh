#!/usr/bin/env bash
# Configures and builds everything into ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-}
fi
# Ninja's automoc step does not notice headers that arrive with a pull or a
# merge; when the set of headers changes, make it scan again.
headers_stamp="$BUILD_DIR/.ov_headers"
headers_now=$(find common korvel pellacor brindle2 tests bench -name '*.h' 2>/dev/null | sort | md5sum | cut -d' ' -f1)
if [ "$(cat "$headers_stamp" 2>/dev/null)" != "$headers_now" ]; then
  find "$BUILD_DIR" -path '*_autogen*' \( -name timestamp -o -name ParseCache.txt \) -delete 2>/dev/null || true
  echo "$headers_now" > "$headers_stamp"
fi
cmake --build "$BUILD_DIR" -j "$JOBS" "$@"
