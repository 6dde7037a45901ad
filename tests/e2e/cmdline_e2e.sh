#!/usr/bin/env bash
# PINs out of the process list: the real binary under Xvfb, started by a launch URL with a PIN.
# While its window is up, its /proc/<pid>/cmdline (what ps shows every local user) names the
# program and carries nothing of the URL. A second launch hands its URL over to the first; it is
# held on its console line, which it writes only after the hand-over, and its command line is read
# then as well.
set -uo pipefail
build=$1
bin="$build/dodar-regist"
out=$(mktemp -d /tmp/dodar-e2e-cmdline.XXXXXX)
export LC_ALL=C.UTF-8
pin=5678
first_url="dodarregist://authflg=7&key4=$pin?tid=CMDLINE-FIRST"
handed_url="dodarregist://authflg=7&key4=$pin?tid=CMDLINE-HANDED"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() {
  echo "E2E FAIL: $*"
  for log in app.log handover.log; do [ -s "$out/$log" ] && { echo "--- $log"; tr -d '\0' <"$out/$log" | tail -n 20; }; done
  exit 1
}
# Waits for a console line of the running instance (the URL it was handed).
wait_for_line() { # file text seconds
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
check_cmdline() { # pid who
  local text
  text=$(tr '\0' '\n' <"/proc/$1/cmdline") || fail "$2: cannot read /proc/$1/cmdline"
  [ "$(printf '%s\n' "$text" | head -n 1)" = "$bin" ] || fail "$2: the program name is gone: $text"
  case "$text" in
    *"$pin"* | *dodarregist:* | *key4* | *authflg*) fail "$2: /proc/$1/cmdline carries the launch URL: $(printf '%s' "$text" | tr '\n' ' ')" ;;
  esac
  echo "e2e: $2: /proc/$1/cmdline is '$(printf '%s' "$text" | tr -s '\n' ' ')'"
}

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"
mkdir -m 700 "$out/run"
export XDG_RUNTIME_DIR="$out/run"

"$bin" "$first_url" 2>"$out/app.log" &
app=$!
pids+=($app)
wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" --name 'DodarRegist' | head -n 1)
[ -n "$wid" ] || fail "no window"
wait_for_line "$out/app.log" "tid=CMDLINE-FIRST" 20 || fail "the running instance did not read its launch URL"
check_cmdline "$app" "running instance"
# Nor do the window's properties, which every client of the display can read.
xprop -id "$wid" >"$out/xprop.txt" || fail "xprop failed"
grep -qE 'dodarregist:|key4|authflg' "$out/xprop.txt" && fail "a window property carries the launch URL"

# The second launch's console is a pipe that is already full: its first line, which it writes
# once the URL is handed over, waits until this script reads the pipe.
mkfifo "$out/handover.pipe"
exec {held}<>"$out/handover.pipe"
dd if=/dev/zero of="$out/handover.pipe" bs=4096 oflag=nonblock 2>/dev/null
dd if=/dev/zero of="$out/handover.pipe" bs=1 oflag=nonblock 2>/dev/null
"$bin" "$handed_url" 2>"$out/handover.pipe" &
second=$!
pids+=($second)
wait_for_line "$out/app.log" "tid=CMDLINE-HANDED" 20 || fail "the running instance was not handed the second URL"
kill -0 "$second" 2>/dev/null || fail "the second launch did not wait on its console line"
check_cmdline "$second" "launch handing its URL over"

# Read the pipe through a descriptor of its own, so that it ends once the second launch has gone
# and this script lets go of its end.
cat "$out/handover.pipe" {held}>&- >"$out/handover.log" &
drain=$!
pids+=($drain)
wait "$second"
rc=$?
exec {held}>&-
wait "$drain"
[ "$rc" -eq 0 ] || fail "the second launch exited with $rc"
tr -d '\0' <"$out/handover.log" | grep -q 'handed the launch URL to the running instance' ||
  fail "the second launch did not report the hand-over"
grep -qF "$pin" "$out/app.log" && fail "the PIN reached the console"
echo "E2E OK: $out"
