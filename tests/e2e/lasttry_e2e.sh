#!/usr/bin/env bash
# Mode "7" with one try left on the user PIN: the real binary under Xvfb stops at the question
# before the last try; Return (the focus is on "やめる") ends the read without sending the PIN, and
# a second press asks again. The simulator's console shows every VERIFY that carried a PIN.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/dodar-e2e-lasttry.XXXXXX)
state=${DODAR_CARD_STACK_DIR:-/tmp/dodar-card-stack}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "E2E FAIL: $*"; echo "--- app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }
export LC_ALL=C.UTF-8  # xdotool matches the Japanese window titles only in a UTF-8 locale

DODAR_BUILD_DIR="$build" "$repo/scripts/card-stack" sim --persona "$repo/sim/card/personas/yamada-taro.persona" \
  --tries user=1 --verbose >"$out/card-stack.log" 2>&1 || fail "card stack"

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"

mkdir -p "$out/run" && chmod 700 "$out/run"
XDG_RUNTIME_DIR="$out/run" "$build/dodar-regist" 'dodarregist://authflg=7&key4=9999?tid=E2E-0003' 2>"$out/app.log" &
app=$!
pids+=($app)

wid=$(timeout 20 xdotool search --sync --onlyvisible --name 'マイナンバーカード読み取り' | head -n 1) || fail "no window"
wait_log() { # text count: waits until the console has the text at least count times
  for _ in $(seq 1 200); do [ "$(grep -cF "$1" "$out/app.log")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
wait_log '[reader] カードを確認しました（Virtual PCD 00 00）' 1 || fail "the reader line never showed the card"
question='暗証番号の残り回数が１回です。'
for press in 1 2; do
  xdotool windowfocus --sync "$wid" key --clearmodifiers space
  wait_log "$question" "$press" || fail "no question at press $press"
  # Mapped and logged: the question is up; Return waits for its window to hold the focus.
  box=$(timeout 10 xdotool search --sync --onlyvisible --name '^DodarRegist$' | head -n 1) || fail "question window not found"
  [ "$press" = 1 ] && import -window root "$out/lasttry-question.png"
  xdotool windowfocus --sync "$box" key --clearmodifiers Return
  wait_log '暗証番号を送らずに終了しました' "$press" || fail "the read did not stop at press $press"
done
# This simulator's lines only: the log is appended to by every simulator started.
this_sim=$(awk '/dodar-card-sim: persona/ { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' "$state/sim.log")
[ "$(printf '%s\n' "$this_sim" | grep -c '> 00200098 < 63C1')" -ge 2 ] || fail "the tries were not asked twice"
printf '%s\n' "$this_sim" | grep -q ' <pin> <' && fail "a PIN reached the card"
grep -q '\[alert\]' "$out/app.log" && fail "an alert was shown"
grep -q '9999' "$out/app.log" && fail "the PIN reached the console"
kill -0 "$app" 2>/dev/null || fail "the application ended"
echo "E2E OK: $out"
