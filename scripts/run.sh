#!/usr/bin/env bash
# Installs what is missing, builds, and runs korvel in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --target korvel
exec "${BUILD_DIR:-build}/korvel/korvel" -e "$@"
