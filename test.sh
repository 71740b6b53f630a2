#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
jobs="$(nproc 2>/dev/null || echo 2)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
if [ -x scripts/fuzz ]; then scripts/fuzz; fi
