#!/usr/bin/env bash
# Start-up of dodar-regist against a bare Qt window that shows the same Japanese text, under Xvfb:
# time from exec to the window being mapped, CPU time all threads had used by then, and peak
# resident memory once shown. Targets: start-up at most 1.2x, peak memory at most 1.3x the bare
# window's. The two programs take turns, so load from elsewhere on the machine hits both alike;
# the CPU figure is the one to trust on a busy machine.
#   startup-bench.sh BUILD-DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd); runs=${2:-15}
work=$(mktemp -d /tmp/dodar-startup.XXXXXX)
mkdir -m 700 "$work/run"
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 10 -u "$dfd" display
export DISPLAY=":$display" XDG_RUNTIME_DIR="$work/run"

once() { # binary title args... -> "ms cpu-ms kib"
  local bin=$1 title=$2; shift 2
  local t0 t1 pid cpu hwm tries=0
  t0=$(date +%s%N)
  "$bin" "$@" 2>>"$work/stderr.log" &
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do
    tries=$((tries + 1)); [ "$tries" -lt 5000 ] || { echo "no window from $bin" >&2; tail -5 "$work/stderr.log" >&2; kill "$pid"; return 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  cpu=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d", ns / 1000000}')
  sleep 0.3
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(( (t1 - t0) / 1000000 )) $cpu $hwm"
}

: >"$work/bare"; : >"$work/ours"
for _ in $(seq 1 "$runs"); do
  once "$build/bench/startup/bare-qt-window" 'DodarRegist baseline' >>"$work/bare"
  once "$build/dodar-regist" 'DodarRegist マイナンバーカード読み取り' 'dodarregist://authflg=7&key4=1234' >>"$work/ours"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
col() { cut -d' ' -f"$2" "$work/$1" | median; }
verdict() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { r = a / b; printf "%.2fx", r; if (t != "") printf " (target <= %.1fx: %s)", t, (r <= t ? "met" : "MISSED") }'; }
echo "runs: $runs each, taking turns (medians)"
echo "start-up to window shown: bare Qt $(col bare 1) ms, dodar-regist $(col ours 1) ms -> $(verdict "$(col ours 1)" "$(col bare 1)" 1.2)"
echo "CPU time until shown:     bare Qt $(col bare 2) ms, dodar-regist $(col ours 2) ms -> $(verdict "$(col ours 2)" "$(col bare 2)" "")"
echo "peak resident memory:     bare Qt $(col bare 3) KiB, dodar-regist $(col ours 3) KiB -> $(verdict "$(col ours 3)" "$(col bare 3)" 1.3)"
