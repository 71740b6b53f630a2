#!/usr/bin/env bash
# What the window costs a recorded build: `make -j2` of a clean tree recorded
# headless (`qrl -o out.qrl make`) and into the window (`qrl make`), side by side
# (interleaved, RUNS rounds, default 5; even rounds run their builds in the reverse
# order, so that a machine that speeds up or slows down during a round favours
# neither), with an untraced `make -j2` in each round for reference. Prints the median
# wall times, the median of the per-round ratios window / headless (the figure that
# matters: goal <= 1.05), and the processor time the window process and the X server
# used during the window rounds, per round.
#
# Everything runs apart from the user's session: a private Xvfb (no window manager,
# none is needed), and HOME, XDG_RUNTIME_DIR, XDG_STATE_HOME and QRL_EXTENSION_SOCKET
# in a temporary directory, so that no window or recorder of the user's is touched.
# The window is started once before the rounds and left running; each `qrl make`
# records into it, replacing the previous round's unsaved recording. After a window
# round the script waits (untimed) until the window is idle again, so that its last
# frames are counted as its own and slow no other build. Xvfb, the windows and the
# recorders are ended on exit, Ctrl-C included.
#
# The workload is the demo project: SOURCES sources (default 60) of FUNCTIONS functions
# each (default 40: about 60 ms of compiling per source).
#
# QRL=PATH times another qrl (the quorlin and qrl-extension beside it go with it).
# BASELINE=DIR also times the qrl and quorlin of another build in DIR in the same rounds,
# with a window, a recorder and a runtime directory of their own.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
qrl="${QRL:-$repo/build/qrl}"
bin="$(cd "$(dirname "$qrl")" && pwd)"
runs="${RUNS:-5}"
sources="${SOURCES:-60}"
functions="${FUNCTIONS:-40}"
baseline="${BASELINE:-}"
[ -z "$baseline" ] || baseline="$(cd "$baseline" && pwd)"
for program in "$bin/qrl" "$bin/quorlin" "$bin/qrl-extension" ${baseline:+"$baseline/qrl" "$baseline/quorlin" "$baseline/qrl-extension"}; do
  if [ ! -x "$program" ]; then
    echo "window_overhead.sh: $program is missing; build first (scripts/build)" >&2
    exit 2
  fi
done
command -v Xvfb >/dev/null || { echo "window_overhead.sh: Xvfb is not installed (Debian: xvfb)" >&2; exit 2; }

work="$(mktemp -d /tmp/qrl-window-XXXXXX)"
xvfb_pid="" window_pid="" base_window_pid="" recorder_pid="" base_recorder_pid=""

# Whether the process runs (an ended child of ours waiting to be reaped does not).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Ends a process of ours: SIGTERM, then SIGKILL after 2 seconds. A window holding an
# unsaved recording asks before it quits, so it is killed once the wait is over.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] && running "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 20); do running "$pid" || break; sleep 0.1; done
  running "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM HUP
  stop_pid "$window_pid"
  stop_pid "$base_window_pid"
  stop_pid "$recorder_pid"
  stop_pid "$base_recorder_pid"
  # A recorder that qrl or a window started on one of our sockets (when ours had gone).
  for p in $(pgrep -x qrl-extension || true); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -q "^QRL_EXTENSION_SOCKET=$work/"; then stop_pid "$p"; fi
  done
  stop_pid "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- The private display and environment -------------------------------------------

# An X authority entry for any address and any display number (FamilyWild), so that it
# can be written before Xvfb picks its number: lengths are big-endian, 18 bytes of name
# and 16 of cookie.
printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020' > "$work/auth"
head -c 16 /dev/urandom >> "$work/auth"
# -noreset: the server would reset whenever its last client leaves. -displayfd: it
# picks a free display and writes its number once it accepts connections.
Xvfb -screen 0 1400x900x24 -nolisten tcp -noreset -br -auth "$work/auth" -displayfd 3 \
  3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ "$(wc -l < "$work/display")" -ge 1 ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$(wc -l < "$work/display")" -lt 1 ]; then
  echo "window_overhead.sh: Xvfb did not start: $(tail -n 3 "$work/xvfb.log")" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY XAUTHORITY="$work/auth"
unset WAYLAND_DISPLAY
mkdir -m 700 "$work/home" "$work/run" "$work/state" "$work/config" "$work/cache" "$work/data" \
  "$work/base-run" "$work/base-state"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  QRL_EXTENSION_SOCKET="$work/run/recorder.sock"
# The baseline's programs see a runtime directory, recovery folder and recorder of their own.
base_env=(env XDG_RUNTIME_DIR="$work/base-run" XDG_STATE_HOME="$work/base-state"
  QRL_EXTENSION_SOCKET="$work/base-run/recorder.sock")

# Processor time (user and system, all threads) of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_hz=$(getconf CLK_TCK)

# Waits until the process used no processor time for two looks in a row, 0.2 s apart
# (at most 20 s): a window ends a recording a second after the build's end, and draws
# a few frames more.
wait_idle() {
  local last=-1 now same=0
  for _ in $(seq 1 100); do
    now=$(ticks "$1")
    if [ "$now" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -ge 2 ] && return 0
    else
      same=0
    fi
    last=$now
    sleep 0.2
  done
}

wait_for_socket() {
  for _ in $(seq 1 200); do [ -S "$1" ] && return 0; sleep 0.1; done
  echo "window_overhead.sh: nothing listens on $1 after 20 s; see $2:" >&2
  tail -n 5 "$2" >&2
  exit 1
}

# ---- The recorders, the windows and the project -----------------------------------

"$bin/qrl-extension" </dev/null >/dev/null 2>"$work/recorder.log" &
recorder_pid=$!
wait_for_socket "$QRL_EXTENSION_SOCKET" "$work/recorder.log"
# QRL_FRAME_STATS: the window says how many frames it drew while recording, and what they cost.
QRL_FRAME_STATS=1 "$bin/quorlin" </dev/null >"$work/window.log" 2>&1 &
window_pid=$!
wait_for_socket "$work/run/quorlin-app.sock" "$work/window.log"
if [ -n "$baseline" ]; then
  "${base_env[@]}" "$baseline/qrl-extension" </dev/null >/dev/null 2>"$work/base-recorder.log" &
  base_recorder_pid=$!
  wait_for_socket "$work/base-run/recorder.sock" "$work/base-recorder.log"
  "${base_env[@]}" "$baseline/quorlin" </dev/null >"$work/base-window.log" 2>&1 &
  base_window_pid=$!
  wait_for_socket "$work/base-run/quorlin-app.sock" "$work/base-window.log"
fi

project="$(FUNCTIONS="$functions" "$repo/scripts/demo-project" "$work/project" "$sources")"
build=(make -s -j2 -C "$project")
clean=(make -s -C "$project" clean)

# Runs a clean build by "$@" and sets `wall` to its time in seconds. A failed build
# ends the benchmark with its output.
time_of() {
  "${clean[@]}" >/dev/null
  local start=$EPOCHREALTIME status=0
  "$@" >"$work/round.log" 2>&1 || status=$?
  wall=$(echo "$EPOCHREALTIME - $start" | bc -l)
  if [ "$status" != 0 ]; then
    echo "window_overhead.sh: '$*' failed with status $status:" >&2
    tail -n 5 "$work/round.log" >&2
    exit 1
  fi
}

# Warm-up, untimed: the compiler in the page cache, each window's first frames of a
# recording drawn (shaders compiled, glyphs rasterised).
time_of "${build[@]}"
"$qrl" -- true >/dev/null 2>&1 || { echo "window_overhead.sh: the window did not record (see $work/window.log)" >&2; exit 1; }
wait_idle "$window_pid"
if [ -n "$baseline" ]; then
  "${base_env[@]}" "$baseline/qrl" -- true >/dev/null 2>&1 || { echo "window_overhead.sh: the baseline window did not record" >&2; exit 1; }
  wait_idle "$base_window_pid"
fi

# ---- The rounds ------------------------------------------------------------------------

# A window round: the build recorded into the window `$1` by the launcher "${@:2}";
# sets `wall`, and `window_cpu` and `xvfb_cpu` to the processor time (seconds) each
# used from the start of the build until the window was idle again; `window_said` to
# what the window wrote to its log meanwhile.
window_round() {
  local pid="$1" log="$2"
  shift 2
  local window_before xvfb_before log_before
  window_before=$(ticks "$pid")
  xvfb_before=$(ticks "$xvfb_pid")
  log_before=$(stat -c %s "$log")
  time_of "$@" -- "${build[@]}"
  wait_idle "$pid"
  window_cpu=$(echo "($(ticks "$pid") - $window_before) / $tick_hz" | bc -l)
  xvfb_cpu=$(echo "($(ticks "$xvfb_pid") - $xvfb_before) / $tick_hz" | bc -l)
  window_said=$(tail -c "+$((log_before + 1))" "$log")
}

plain=() headless=() windowed=() ratios=() window_cpus=() xvfb_cpus=() frames_lines=()
base_headless=() base_windowed=() base_ratios=() base_window_cpus=()
variants=(plain headless window)
[ -n "$baseline" ] && variants+=(base_headless base_window)
for round in $(seq 1 "$runs"); do
  order=("${variants[@]}")
  if [ $((round % 2)) = 0 ]; then
    order=()
    for ((i = ${#variants[@]} - 1; i >= 0; i--)); do order+=("${variants[$i]}"); done
  fi
  declare -A took=()
  for v in "${order[@]}"; do
    case "$v" in
    plain) time_of "${build[@]}" ;;
    headless) time_of "$qrl" -o "$work/out.qrl" -- "${build[@]}" ;;
    window)
      window_round "$window_pid" "$work/window.log" "$qrl"
      window_cpus+=("$window_cpu")
      xvfb_cpus+=("$xvfb_cpu")
      # The window's own count of the frames it drew, when it logs one.
      said=$(printf '%s\n' "$window_said" | grep -i 'frame' | tail -n 1 || true)
      [ -z "$said" ] || frames_lines+=("$said")
      ;;
    base_headless) time_of "${base_env[@]}" "$baseline/qrl" -o "$work/base-out.qrl" -- "${build[@]}" ;;
    base_window)
      window_round "$base_window_pid" "$work/base-window.log" "${base_env[@]}" "$baseline/qrl"
      base_window_cpus+=("$window_cpu")
      ;;
    esac
    took[$v]=$wall
  done
  plain+=("${took[plain]}")
  headless+=("${took[headless]}")
  windowed+=("${took[window]}")
  ratios+=("$(echo "${took[window]} / ${took[headless]}" | bc -l)")
  line=$(printf 'untraced %.2f s, headless %.2f s, window %.2f s (window %.2f s of processor time, Xvfb %.2f s)' \
    "${took[plain]}" "${took[headless]}" "${took[window]}" "${window_cpus[-1]}" "${xvfb_cpus[-1]}")
  if [ -n "$baseline" ]; then
    base_headless+=("${took[base_headless]}")
    base_windowed+=("${took[base_window]}")
    base_ratios+=("$(echo "${took[base_window]} / ${took[base_headless]}" | bc -l)")
    line+=$(printf ', baseline headless %.2f s, baseline window %.2f s' "${took[base_headless]}" "${took[base_window]}")
  fi
  printf '  round %d (%s): %s\n' "$round" "${order[*]}" "$line" >&2
done

# ---- The figures -----------------------------------------------------------------------

# With an even count, the mean of the middle two.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (a[int((NR+1)/2)] + a[int(NR/2)+1]) / 2}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
p=$(median "${plain[@]}")
h=$(median "${headless[@]}")
w=$(median "${windowed[@]}")
printf 'make -j2 of the demo project (%d sources of %d functions), median of %d rounds, display %s 1400x900\n' \
  "$sources" "$functions" "$runs" "$DISPLAY"
printf '  untraced              %6.2f s\n' "$p"
printf '  qrl -o (headless)     %6.2f s   ratio to untraced %.3f\n' "$h" "$(echo "$h / $p" | bc -l)"
printf '  qrl (into the window) %6.2f s   ratio to untraced %.3f\n' "$w" "$(echo "$w / $p" | bc -l)"
printf '  window / headless, median of the per-round ratios: %.3f   goal <= 1.05   (rounds: %.3f to %.3f)\n' \
  "$(median "${ratios[@]}")" "$(lowest "${ratios[@]}")" "$(highest "${ratios[@]}")"
wc=$(median "${window_cpus[@]}")
printf '  processor time a window round, until idle again: window %.2f s (%.0f%% of one core over the build), Xvfb %.2f s\n' \
  "$wc" "$(echo "100 * $wc / $w" | bc -l)" "$(median "${xvfb_cpus[@]}")"
if [ -n "$baseline" ]; then
  printf '  baseline: headless %.2f s, window %.2f s, window / headless %.3f (rounds: %.3f to %.3f), window %.2f s of processor time   %s\n' \
    "$(median "${base_headless[@]}")" "$(median "${base_windowed[@]}")" "$(median "${base_ratios[@]}")" \
    "$(lowest "${base_ratios[@]}")" "$(highest "${base_ratios[@]}")" "$(median "${base_window_cpus[@]}")" "$baseline"
fi
if [ "${#frames_lines[@]}" -gt 0 ]; then
  printf '  the window logged, last window round: %s\n' "${frames_lines[-1]}"
else
  printf '  frames drawn while recording: not reported (this window does not say)\n'
fi
kept=$(find "$work/state" -name '*.qrl' 2>/dev/null | wc -l)
[ "$kept" = 0 ] || printf '  replaced recordings kept for recovery: %d\n' "$kept"
"$qrl" --print "$work/out.qrl" | tail -n 1 | sed 's/^/  last headless recording: /'
