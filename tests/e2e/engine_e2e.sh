#!/usr/bin/env bash
# Without its engine library, or with a broken one, the application says so and exits non-zero:
# the card screen shows the message, the console says why, and closing the message ends the process.
set -uo pipefail
build=$1
out=$(mktemp -d /tmp/dodar-e2e-engine.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "E2E FAIL: $*"; echo "--- app.log"; tail -n 20 "$out"/*/app.log 2>/dev/null; exit 1; }
export LC_ALL=C.UTF-8

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"

message='アプリケーションの部品（カード読み取り・通信）を読み込めませんでした。アプリケーションを入れ直してください。'
for case in missing broken; do
  dir=$out/$case
  mkdir -p "$dir/run" && chmod 700 "$dir/run"
  cp "$build/dodar-regist" "$dir/"
  [ "$case" = broken ] && printf 'not a library\n' >"$dir/libdodar-engine.so"
  XDG_RUNTIME_DIR="$dir/run" "$dir/dodar-regist" 'dodarregist://authflg=7&key4=4321' 2>"$dir/app.log" &
  app=$!
  pids+=($app)
  box=$(timeout 20 xdotool search --sync --onlyvisible --name '^DodarRegist$' | head -n 1) || fail "$case: no message"
  grep -qF "[alert] $message" "$dir/app.log" || fail "$case: the message was not the one expected"
  grep -q '^engine: ' "$dir/app.log" || fail "$case: the console does not say why"
  xdotool windowfocus --sync "$box" key --clearmodifiers Return
  wait "$app"
  rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -lt 128 ] || fail "$case: exit status $rc (a crash, or success)"
  grep -q '4321' "$dir/app.log" && fail "$case: the PIN reached the console"
done
echo "E2E OK: $out"
