#!/usr/bin/env bash
# A second launch handed to the running instance, with the real binary under Xvfb. While the
# family link's entry screen is open, a registration launch is refused: the participant gets a
# message, the entry screen stays the family link's and the console never shows the URL. With the
# card screen alone and idle, a new launch takes over and the window names the new task.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/dodar-e2e-second-launch.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "E2E FAIL: $*"; echo "--- app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }
export LC_ALL=C.UTF-8 # xdotool matches the Japanese window titles only in a UTF-8 locale

DODAR_BUILD_DIR="$build" "$repo/scripts/card-stack" sim --persona "$repo/sim/card/personas/yamada-taro.persona" \
  >"$out/card-stack.log" 2>&1 || fail "card stack"

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"

wait_log() { # text count: waits until the console has the text at least count times
  for _ in $(seq 1 200); do [ "$(grep -cF -- "$1" "$out/app.log")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
# The second launch, as the desktop starts it: it hands its URL over and ends.
hand_over() {
  XDG_RUNTIME_DIR="$out/run" timeout 20 "$build/dodar-regist" "$1" 2>>"$out/second.log" || fail "the second launch failed"
  grep -q 'handed the launch URL to the running instance' "$out/second.log" || fail "the URL was not handed over"
}
start() {
  mkdir -p "$out/run" && chmod 700 "$out/run"
  XDG_RUNTIME_DIR="$out/run" "$build/dodar-regist" "$1" 2>"$out/app.log" &
  app=$!
  pids+=("$app")
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name 'マイナンバーカード読み取り' | head -n 1) || fail "no window"
  # The readers are followed once the engine is in, which is after the instance listens and has
  # applied its own launch URL.
  wait_log '[reader] カードを確認しました（Virtual PCD 00 00）' 1 || fail "the reader line never showed the card"
}

refused='[alert] 別の手続き（ご家族の連携）の画面が開いているため、ポータルからの新しい操作を受け付けられませんでした。その手続きを終えるか画面を閉じてから、もう一度ポータルから操作してください。'

# The family link's entry screen is open; a registration launch arrives.
start 'dodarregist://authflg=8&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001&cohort_no=D0012345'
xdotool windowfocus --sync "$wid" key --clearmodifiers space
entry=$(timeout 20 xdotool search --sync --onlyvisible --name 'ご家族の連携 - 利用者情報の入力 - DodarRegist' | head -n 1) ||
  fail "no family-link entry screen"
hand_over 'dodarregist://authflg=1&key1=111111&key2=2222&key3=3333&key4=9876?tid=E2E-HANDOVER'
wait_log 'launch URL refused: another task is open' 1 || fail "the launch was not refused"
box=$(timeout 10 xdotool search --sync --onlyvisible --name '^DodarRegist$' | head -n 1) || fail "no message window"
import -window root "$out/refused.png"
xdotool windowfocus --sync "$box" key --clearmodifiers Return
wait_log 'とじるクリック' 1 || fail "the message was not closed"
grep -qxF -- "$refused" <(sed -E 's/^[^[]*(\[alert\])/\1/' "$out/app.log") || fail "the message was not the refusal"
[ "$(xdotool getwindowname "$entry")" = 'ご家族の連携 - 利用者情報の入力 - DodarRegist' ] || fail "the entry screen changed"
[ "$(xdotool getwindowname "$wid")" = 'ご家族の連携 - マイナンバーカード読み取り - DodarRegist' ] || fail "the card screen changed"
grep -qE '9876|111111|E2E-HANDOVER|authflg=1' "$out/app.log" && fail "the refused URL reached the console"
kill -0 "$app" 2>/dev/null || fail "the application ended"
kill "$app"
wait "$app" 2>/dev/null
echo "E2E refused OK: $out"

# The card screen alone and idle: the new launch takes over.
start 'dodarregist://authflg=7&key4=1234'
timeout 20 xdotool search --sync --onlyvisible --name '^ログイン - マイナンバーカード読み取り - DodarRegist$' >/dev/null ||
  fail "the card screen did not name the sign-in"
hand_over 'dodarregist://authflg=1&key1=550315&key2=2030&key3=5678&key4=1234?tid=E2E-HANDOVER'
timeout 20 xdotool search --sync --onlyvisible --name '^利用登録 - マイナンバーカード読み取り - DodarRegist$' >/dev/null ||
  fail "the card screen did not take the new launch"
import -window root "$out/applied.png"
grep -q 'launch URL refused' "$out/app.log" && fail "the launch was refused"
echo "E2E OK: $out"
