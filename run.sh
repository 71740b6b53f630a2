#!/usr/bin/env bash
# Installs what the project needs, builds it, records a build and shows it.
#   ./run.sh                 records `make -j2` of a generated C project
#   ./run.sh COMMAND...      records COMMAND (run in the current directory)
# The recording is saved to recording.qrl in the current directory (QRL_OUTPUT
# changes that) and printed as a process tree.
set -euo pipefail
repo="$(cd "$(dirname "$0")" && pwd)"
"$repo/scripts/setup"
(cd "$repo" && scripts/build >/dev/null)
qrl="$repo/build/qrl"
output="${QRL_OUTPUT:-recording.qrl}"
status=0
if [ $# -eq 0 ]; then
  project="$("$repo/scripts/demo-project")"
  echo "recording: make -j2 in $project" >&2
  "$qrl" -o "$output" -- make -s -j2 -C "$project" || status=$?
else
  "$qrl" -o "$output" -- "$@" || status=$?
fi
if [ -f "$output" ]; then "$qrl" --print "$output"; fi
exit "$status"
