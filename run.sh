#!/usr/bin/env bash
# Installs what the project needs, builds it, records a build and shows it.
#   ./run.sh                 records `make -j2` of a generated C project
#   ./run.sh COMMAND...      records COMMAND (run in the current directory)
# The recording is saved to recording.qrl in the current directory (QRL_OUTPUT
# changes that), printed as a process tree and drawn as the timeline the window shows
# into a picture beside it (recording.png); with a display, it opens in the window.
set -euo pipefail
repo="$(cd "$(dirname "$0")" && pwd)"
"$repo/scripts/setup"
# The programs only (the tests and benchmarks are test.sh's): the first time takes a
# few minutes on two cores.
if [ ! -x "$repo/build/quorlin" ]; then echo "building Quorlin (the first time takes a few minutes)..." >&2; fi
(cd "$repo" && cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quorlin qrl qrl-extension >/dev/null)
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
if [ -f "$output" ]; then
  "$qrl" --print "$output"
  picture="${output%.qrl}.png"
  if "$repo/build/quorlin" --screenshot "$picture" --size 1600x900 "$output" 2>/dev/null; then
    echo "timeline: $picture" >&2
  fi
  # With a display, the recording opens in the window too (QRL_NO_WINDOW=1: not).
  if [ -z "${QRL_NO_WINDOW:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "opening the window (close it to finish)" >&2
    "$repo/build/quorlin" "$output" || true
  fi
fi
exit "$status"
