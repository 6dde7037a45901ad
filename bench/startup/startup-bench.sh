#!/usr/bin/env bash
# Time from exec to the window being mapped, and peak resident memory once shown, for
# dodar-regist and for a bare Qt window, under Xvfb. Targets: start-up at most 1.2x, peak memory
# at most 1.3x the bare window's.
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

measure() { # binary title args... -> "ms kib" per run on stdout
  local bin=$1 title=$2; shift 2
  for _ in $(seq 1 "$runs"); do
    local t0 t1 pid
    t0=$(date +%s%N)
    "$bin" "$@" 2>>"$work/stderr.log" &
    pid=$!
    local tries=0
    until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do
      tries=$((tries + 1)); [ "$tries" -lt 5000 ] || { echo "no window from $bin" >&2; tail -5 "$work/stderr.log" >&2; kill "$pid"; return 1; }
      sleep 0.002
    done
    t1=$(date +%s%N)
    sleep 0.3
    local hwm
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    echo "$(( (t1 - t0) / 1000000 )) $hwm"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bare=$(measure "$build/bench/startup/bare-qt-window" 'DodarRegist baseline')
ours=$(measure "$build/dodar-regist" 'DodarRegist マイナンバーカード読み取り' 'dodarregist://authflg=7&key4=1234')
bt=$(cut -d' ' -f1 <<<"$bare" | median); bm=$(cut -d' ' -f2 <<<"$bare" | median)
ot=$(cut -d' ' -f1 <<<"$ours" | median); om=$(cut -d' ' -f2 <<<"$ours" | median)
verdict() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { r = a / b; printf "%.2fx (target <= %.1fx: %s)", r, t, (r <= t ? "met" : "MISSED") }'; }
echo "runs: $runs (medians)"
echo "start-up to window shown: bare Qt ${bt} ms, dodar-regist ${ot} ms -> $(verdict "$ot" "$bt" 1.2)"
echo "peak resident memory:     bare Qt ${bm} KiB, dodar-regist ${om} KiB -> $(verdict "$om" "$bm" 1.3)"
