#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
# A build that registered no tests must not pass as green.
ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}" "$@"
