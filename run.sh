#!/usr/bin/env bash
# Installs what the project needs, builds it and runs qrl with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build >/dev/null
exec build/qrl "$@"
