#!/usr/bin/env bash
# Builds everything but the benchmarks with AddressSanitizer and UBSan into
# ${SANITIZE_DIR:-build-asan} and runs every test there.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
SANITIZE_DIR=${SANITIZE_DIR:-build-asan}
BUILD_DIR="$SANITIZE_DIR" CMAKE_ARGS="-DOV_SANITIZE=ON -DOV_BUILD_BENCH=OFF ${CMAKE_ARGS:-}" ./scripts/build.sh
ROOT=$PWD
cd "$SANITIZE_DIR"
# A sanitizer report ends the test program with a failure.
# The slow unwinder sees through libraries built without frame pointers, so
# that the suppressions (tests/lsan.supp) can name the library functions that
# allocated.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}" "$@"
