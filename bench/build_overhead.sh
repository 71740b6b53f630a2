#!/usr/bin/env bash
# Whole-build recording overhead: `make -j2` untraced, recorded with `qrl -o`, and
# under `strace -f --seccomp-bpf` tracing the same calls, run side by side
# (interleaved, RUNS rounds, default 5) from a clean tree each time. Prints the
# median wall times, their ratios to the untraced build, and the spread of the
# per-round ratios.
#
# BASELINE=DIR also times the qrl (and qrl-extension) of another build in DIR in the
# same rounds, each with a recorder of its own: the two ratios side by side; as root,
# its system recorder too.
#
# As root, where this build has every-process recording, the same rounds also time
# `qrl -o` served by the system recorder (`qrl-extension --system` on a socket of its
# own, started once): no stops at all. SYSTEM=0 leaves it out.
#
# FOLLOW=0 leaves out the follow recorder (`qrl -o` on a per-user recorder) and
# STRACE=0 strace, to spend the rounds on the system recorder. Even rounds run their
# builds in the reverse order, so that a machine that speeds up or slows down during
# a round favours none of them. Besides the median times, the median of the per-round
# ratios is printed, and for the system recorder the ratio of processor time (the
# build's, with `qrl` and the recorder service added; the kernel's programs run in the
# build's processes and count as theirs). Processor time leaves out waiting for a
# processor, but on a VM whose host is busy it moves with the host as much as the wall
# time does.
#
# WORKLOAD picks the build:
#   demo (default)  a generated C project of SOURCES sources (default 300) with
#                   FUNCTIONS functions each (default 40: about 60 ms of compiling
#                   per source, as a small real C file takes);
#   self            this repository, configured into a temporary directory: C++,
#                   tests and benchmarks included, about half a minute untraced.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
qrl="${QRL:-$repo/build/qrl}"
workload="${WORKLOAD:-demo}"
runs="${RUNS:-5}"
baseline="${BASELINE:-}"
work="$(mktemp -d /tmp/qrl-overhead-XXXXXX)"
# Each qrl gets a recorder of its own, on a socket here, ended with the run.
stop_recorders() {
  for p in $(pgrep -x qrl-extension); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -q "^QRL_EXTENSION_SOCKET=$work/"; then kill "$p"; fi
  done
  if [ -n "${system_pid:-}" ]; then kill "$system_pid" 2>/dev/null || true; fi
  if [ -n "${base_system_pid:-}" ]; then kill "$base_system_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_recorders EXIT
# The system recorder, when it can run here.
system_socket=""
if [ "${SYSTEM:-1}" = 1 ] && [ "$(id -u)" = 0 ]; then
  QRL_EXTENSION_SOCKET="$work/system.sock" "$(dirname "$qrl")/qrl-extension" --system 2>"$work/system.log" &
  system_pid=$!
  for _ in $(seq 1 100); do [ -S "$work/system.sock" ] && break; sleep 0.1; done
  if [ -S "$work/system.sock" ]; then system_socket="$work/system.sock"; else
    echo "build_overhead.sh: the system recorder did not start: $(tail -n 1 "$work/system.log")" >&2
  fi
fi
# With a baseline, its system recorder too, on a socket of its own: both builds' system
# recorders in the same rounds.
base_system_socket=""
if [ -n "$system_socket" ] && [ -n "$baseline" ]; then
  QRL_EXTENSION_SOCKET="$work/base-system.sock" "$baseline/qrl-extension" --system 2>"$work/base-system.log" &
  base_system_pid=$!
  for _ in $(seq 1 100); do [ -S "$work/base-system.sock" ] && break; sleep 0.1; done
  if [ -S "$work/base-system.sock" ]; then base_system_socket="$work/base-system.sock"; else
    echo "build_overhead.sh: the baseline's system recorder did not start: $(tail -n 1 "$work/base-system.log")" >&2
  fi
fi
calls="process,open,openat,openat2,creat,mkdir,mkdirat,mknod,mknodat,symlink,symlinkat,truncate,ftruncate,link,linkat"

case "$workload" in
demo)
  sources="${SOURCES:-300}"
  project="$(FUNCTIONS="${FUNCTIONS:-40}" "$repo/scripts/demo-project" "$work/project" "$sources")"
  title="the demo project, $sources sources of ${FUNCTIONS:-40} functions"
  build=(make -s -j2 -C "$project")
  clean=(make -s -C "$project" clean)
  ;;
self)
  project="$work/self"
  mkdir -p "$project"
  cmake -S "$repo" -B "$project" -DCMAKE_BUILD_TYPE=Release >/dev/null
  title="this repository"
  build=(make -s -j2 -C "$project")
  clean=(make -s -C "$project" clean)
  ;;
*)
  echo "build_overhead.sh: unknown WORKLOAD '$workload' (demo or self)" >&2
  exit 2
  ;;
esac

# Runs a clean build by "$@"; sets `wall` to its time and `cpu` to the processor time of
# it and of everything it started (user and system, in seconds).
time_of() {
  "${clean[@]}" >/dev/null
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>"$work/time"
  read -r wall user sys < "$work/time"
  cpu=$(echo "$user + $sys" | bc -l)
}

declare -a plain recorded straced ratios based based_ratios systemed system_ratios system_cpu system_cpu_ratios
have_strace=0
[ "${STRACE:-1}" = 1 ] && command -v strace >/dev/null && have_strace=1
follow="${FOLLOW:-1}"
# One round: each variant once, in this order or (even rounds) the reverse.
variants=(plain)
[ "$follow" = 1 ] && variants+=(follow)
[ -n "$baseline" ] && variants+=(baseline)
[ -n "$system_socket" ] && variants+=(system)
[ "$have_strace" = 1 ] && variants+=(strace)
# Apart from the other system recorder's rounds: one keeps its programs attached for ten
# seconds after it records.
[ -n "$base_system_socket" ] && variants+=(base_system)
for round in $(seq 1 "$runs"); do
  order=("${variants[@]}")
  if [ $((round % 2)) = 0 ]; then
    order=()
    for ((i = ${#variants[@]} - 1; i >= 0; i--)); do order+=("${variants[$i]}"); done
  fi
  declare -A took=() cpus=()
  for v in "${order[@]}"; do
    case "$v" in
    plain) time_of "${build[@]}" ;;
    follow) time_of env QRL_EXTENSION_SOCKET="$work/current.sock" "$qrl" -o "$work/build.qrl" -- "${build[@]}" ;;
    baseline) time_of env QRL_EXTENSION_SOCKET="$work/baseline.sock" "$baseline/qrl" -o "$work/baseline.qrl" -- "${build[@]}" ;;
    system)
      service_before=$(awk '{print $14 + $15}' "/proc/$system_pid/stat")
      time_of env QRL_EXTENSION_SOCKET="$system_socket" "$qrl" -o "$work/system.qrl" -- "${build[@]}"
      service=$(echo "($(awk '{print $14 + $15}' "/proc/$system_pid/stat") - $service_before) / $(getconf CLK_TCK)" | bc -l)
      system_cpu+=("$service")
      cpu=$(echo "$cpu + $service" | bc -l)
      ;;
    strace) time_of strace -f --seccomp-bpf -qq -e trace="$calls" -o /dev/null "${build[@]}" ;;
    base_system) time_of env QRL_EXTENSION_SOCKET="$base_system_socket" "$baseline/qrl" -o "$work/base-system.qrl" -- "${build[@]}" ;;
    esac
    took[$v]=$wall
    cpus[$v]=$cpu
  done
  p=${took[plain]}
  plain+=("$p")
  line=$(printf 'untraced %.2f s' "$p")
  if [ "$follow" = 1 ]; then
    recorded+=("${took[follow]}")
    ratios+=("$(echo "${took[follow]} / $p" | bc -l)")
    line+=$(printf ', qrl -o %.2f s' "${took[follow]}")
  fi
  if [ -n "$baseline" ]; then
    based+=("${took[baseline]}")
    based_ratios+=("$(echo "${took[baseline]} / $p" | bc -l)")
    line+=$(printf ', baseline qrl -o %.2f s' "${took[baseline]}")
  fi
  if [ -n "$system_socket" ]; then
    systemed+=("${took[system]}")
    system_ratios+=("$(echo "${took[system]} / $p" | bc -l)")
    system_cpu_ratios+=("$(echo "${cpus[system]} / ${cpus[plain]}" | bc -l)")
    line+=$(printf ', system recorder %.2f s' "${took[system]}")
  fi
  if [ -n "$base_system_socket" ]; then
    base_systemed+=("${took[base_system]}")
    base_system_ratios+=("$(echo "${took[base_system]} / $p" | bc -l)")
    line+=$(printf ', baseline system recorder %.2f s' "${took[base_system]}")
  fi
  if [ "$have_strace" = 1 ]; then
    straced+=("${took[strace]}")
    line+=$(printf ', strace %.2f s' "${took[strace]}")
  fi
  printf '  round %d (%s): %s\n' "$round" "${order[*]}" "$line" >&2
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
# The mean of the per-round ratios and its standard error: on a machine whose speed
# wanders, the mean plus twice the error is what the goal can be held to.
mean_error() {
  printf '%s\n' "$@" | awk '{s += $1; q += $1 * $1; n++}
    END {m = s / n; v = n > 1 ? (q - n * m * m) / (n - 1) : 0; if (v < 0) v = 0; printf "%.3f +- %.3f", m, sqrt(v / n)}'
}
p=$(median "${plain[@]}")
printf 'make -j2 of %s, median of %d rounds\n' "$title" "$runs"
printf '  untraced                 %6.2f s\n' "$p"
if [ -n "${recorded[*]:-}" ]; then
  r=$(median "${recorded[@]}")
  printf '  qrl -o                   %6.2f s   ratio %.3f   goal <= 1.10   (rounds: %.3f to %.3f, median %.3f)\n' \
    "$r" "$(echo "$r / $p" | bc -l)" "$(lowest "${ratios[@]}")" "$(highest "${ratios[@]}")" "$(median "${ratios[@]}")"
  printf '  mean of the per-round ratios, qrl -o: %s (standard error)\n' "$(mean_error "${ratios[@]}")"
fi
if [ -n "${based[*]:-}" ]; then
  b=$(median "${based[@]}")
  printf '  baseline qrl -o          %6.2f s   ratio %.3f                  (rounds: %.3f to %.3f)   %s\n' \
    "$b" "$(echo "$b / $p" | bc -l)" "$(lowest "${based_ratios[@]}")" "$(highest "${based_ratios[@]}")" "$baseline"
fi
if [ -n "${systemed[*]:-}" ]; then
  y=$(median "${systemed[@]}")
  printf '  qrl -o, system recorder  %6.2f s   ratio %.3f   goal <= 1.02   (rounds: %.3f to %.3f, median %.3f)\n' \
    "$y" "$(echo "$y / $p" | bc -l)" "$(lowest "${system_ratios[@]}")" "$(highest "${system_ratios[@]}")" \
    "$(median "${system_ratios[@]}")"
  printf '  mean of the per-round ratios, system recorder: %s (standard error)\n' "$(mean_error "${system_ratios[@]}")"
  printf '  processor time, system recorder included: ratio %.3f (rounds: %.3f to %.3f); the recorder service itself %.2f s a build\n' \
    "$(median "${system_cpu_ratios[@]}")" "$(lowest "${system_cpu_ratios[@]}")" "$(highest "${system_cpu_ratios[@]}")" \
    "$(median "${system_cpu[@]}")"
fi
if [ -n "${base_systemed[*]:-}" ]; then
  y=$(median "${base_systemed[@]}")
  printf '  baseline, system recorder %5.2f s   ratio %.3f                  (rounds: %.3f to %.3f, median %.3f)\n' \
    "$y" "$(echo "$y / $p" | bc -l)" "$(lowest "${base_system_ratios[@]}")" "$(highest "${base_system_ratios[@]}")" \
    "$(median "${base_system_ratios[@]}")"
fi
if [ -n "${straced[*]:-}" ]; then
  s=$(median "${straced[@]}")
  printf '  strace -f --seccomp-bpf  %6.2f s   ratio %.3f\n' "$s" "$(echo "$s / $p" | bc -l)"
fi
if [ -f "$work/build.qrl" ]; then
  "$qrl" --print "$work/build.qrl" | tail -n 1 | sed 's/^/  last recording: /'
fi
if [ -f "$work/system.qrl" ]; then
  "$qrl" --print "$work/system.qrl" | tail -n 1 | sed 's/^/  last system recording: /'
fi
