#!/usr/bin/env bash
# Whole-build recording overhead: `make -j2` of a generated C project with SOURCES
# sources (default 300), untraced, recorded with `qrl -o`, and under
# `strace -f --seccomp-bpf` tracing the same calls, run side by side (interleaved,
# RUNS rounds, median). Prints wall times and the ratios to the untraced build.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
qrl="${QRL:-$repo/build/qrl}"
sources="${SOURCES:-300}"
runs="${RUNS:-3}"
work="$(mktemp -d /tmp/qrl-overhead-XXXXXX)"
trap 'rm -rf "$work"' EXIT
project="$("$repo/scripts/demo-project" "$work/project" "$sources")"
calls="process,open,openat,openat2,creat,mkdir,mkdirat,mknod,mknodat,symlink,symlinkat,truncate,ftruncate,link,linkat"

time_of() { # prints the wall time of a clean build run by "$@" in seconds
  make -s -C "$project" clean >/dev/null
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

declare -a plain recorded straced
for round in $(seq 1 "$runs"); do
  plain+=("$(time_of make -s -j2 -C "$project")")
  recorded+=("$(time_of "$qrl" -o "$work/build.qrl" -- make -s -j2 -C "$project")")
  if command -v strace >/dev/null; then
    straced+=("$(time_of strace -f --seccomp-bpf -qq -e trace="$calls" -o /dev/null make -s -j2 -C "$project")")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p=$(median "${plain[@]}")
r=$(median "${recorded[@]}")
printf 'make -j2, %d sources, median of %d rounds\n' "$sources" "$runs"
printf '  untraced          %6.2f s\n' "$p"
printf '  qrl -o            %6.2f s   ratio %.3f   goal <= 1.10\n' "$r" "$(echo "$r / $p" | bc -l)"
if [ ${#straced[@]} -gt 0 ]; then
  s=$(median "${straced[@]}")
  printf '  strace -f --seccomp-bpf  %6.2f s   ratio %.3f\n' "$s" "$(echo "$s / $p" | bc -l)"
fi
"$qrl" --print "$work/build.qrl" | tail -n 1 | sed 's/^/  last recording: /'
