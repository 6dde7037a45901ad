#!/usr/bin/env bash
# Start-up of dodar-regist against its floor: the same card screen, built from the same .ui form by
# a bare Qt program (same-screen-floor). Each run is timed from exec to the first image reaching
# the X server (a preloaded shim on the first put), and its peak resident memory is read once the
# program has settled. Both run under Xvfb inside one D-Bus session with the runtime folder on
# tmpfs, as on a participant's desktop, taking turns so that load from elsewhere hits both alike.
# Targets: first pixels at most 1.10x, peak memory at most 1.3x the floor's (medians).
#   startup-bench.sh BUILD-DIR [RUNS]
# Measure what participants run: a build of the production profile (see the README).
set -euo pipefail
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then exec dbus-run-session -- "$0" "$@"; fi
build=$(cd "$1" && pwd); runs=${2:-21}
bench=$build/bench/startup
work=$(mktemp -d /dev/shm/dodar-startup.XXXXXX)
mkdir -m 700 "$work/run"
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 10 -u "$dfd" display
export DISPLAY=":$display" XDG_RUNTIME_DIR="$work/run"
unset WAYLAND_DISPLAY

once() { # program args... -> "first-paint-us kib"
  local mark=$work/first-paint pid tries=0 hwm
  rm -f "$mark"
  DODAR_FIRST_PAINT_FILE=$mark LD_PRELOAD=$bench/first_paint_shim.so "$bench/exec-timed" "$@" 2>>"$work/stderr.log" &
  pid=$!
  until [ -s "$mark" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 5000 ] || { echo "no first paint from $1" >&2; tail -5 "$work/stderr.log" >&2; kill "$pid"; return 1; }
    sleep 0.002
  done
  sleep 1  # what loads after the first paint counts towards the peak
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(cat "$mark") $hwm"
}

: >"$work/floor"; : >"$work/ours"
for _ in $(seq 1 "$runs"); do
  once "$bench/same-screen-floor" >>"$work/floor"
  once "$build/dodar-regist" 'dodarregist://authflg=7&key4=1234' >>"$work/ours"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$2" "$work/$1" | median; }
verdict() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { r = a / b; printf "%.2fx (target <= %.2fx: %s)", r, t, (r <= t ? "met" : "MISSED") }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
echo "runs: $runs each, taking turns (medians)"
echo "exec to first pixels: same screen $(ms "$(col floor 1)") ms, dodar-regist $(ms "$(col ours 1)") ms -> $(verdict "$(col ours 1)" "$(col floor 1)" 1.10)"
echo "peak resident memory: same screen $(col floor 2) KiB, dodar-regist $(col ours 2) KiB -> $(verdict "$(col ours 2)" "$(col floor 2)" 1.3)"
