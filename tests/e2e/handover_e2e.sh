#!/usr/bin/env bash
# A launch URL handed over while the running instance is ending is run by someone, never lost. The
# first instance's window is closed while its console is held (its stderr pipe full), so that it
# blocks on the line it writes once it has stopped listening: stopped, not yet gone, lock still
# held. A second launch then waits for it and, once the console is let go and the first instance
# has ended, runs its URL itself; a third launch hands its URL to the second, whose window comes
# forward. How long the first instance took from its console's release to its exit is printed.
set -uo pipefail
build=$1
bin="$build/dodar-regist"
out=$(mktemp -d /tmp/dodar-e2e-handover.XXXXXX)
export LC_ALL=C.UTF-8
pin=2468

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() {
  echo "E2E FAIL: $*"
  for log in first.log second.log third.log; do [ -s "$out/$log" ] && { echo "--- $log"; tr -d '\0' <"$out/$log" | tail -n 20; }; done
  exit 1
}
wait_for_line() { # file text seconds
  local deadline=$((SECONDS + $3))
  until tr -d '\0' 2>/dev/null <"$1" | grep -qF -- "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
# Whether the first window is above the second in the root window's stacking order.
stacked_above() { # upper lower (decimal window ids)
  local order
  order=$(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}')  # top-most first
  [ "$(printf '%s\n' "$order" | grep -m 1 -xE "$(printf '0x%x|0x%x' "$1" "$2")")" = "$(printf '0x%x' "$1")" ]
}
# Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW); there is no
# window manager under Xvfb, and xdotool can only destroy a window.
close_window() { # window id
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")
event = Event()
event.client.type = 33  # ClientMessage
event.client.window = int(sys.argv[1])
event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.client.format = 32
event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSendEvent(display, int(sys.argv[1]), 0, 0, ctypes.byref(event))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(display)
PY
}

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"
mkdir -m 700 "$out/run"
export XDG_RUNTIME_DIR="$out/run"
socket="$out/run/dodar-regist/instance"

# The first instance's console goes through a pipe that this script drains, and can stop draining.
mkfifo "$out/first.pipe"
exec {held}<>"$out/first.pipe"
cat "$out/first.pipe" {held}>&- >"$out/first.log" &
drain=$!
"$bin" "dodarregist://authflg=7&key4=$pin?tid=HANDOVER-FIRST" 2>"$out/first.pipe" {held}>&- &
first=$!
pids+=($first $drain)
wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$first" --name 'DodarRegist' | head -n 1)
[ -n "$wid" ] || fail "no window"
wait_for_line "$out/first.log" "tid=HANDOVER-FIRST" 20 || fail "the first instance did not read its launch URL"
# The reader line comes on its own time after the window shows: held behind a full console it would
# keep the instance from ever handling the close below.
wait_for_line "$out/first.log" "[reader] " 20 || fail "the first instance did not report its readers"
[ -S "$socket" ] || fail "the first instance does not listen"

# Hold its console: nothing drains the pipe, and it is full.
kill "$drain"
wait "$drain" 2>/dev/null
dd if=/dev/zero of="$out/first.pipe" bs=4096 oflag=nonblock 2>/dev/null
dd if=/dev/zero of="$out/first.pipe" bs=1 oflag=nonblock 2>/dev/null
close_window "$wid" || fail "cannot ask the window to close"
wait_until 20 test ! -e "$socket" || fail "the first instance did not stop listening when its window closed"
kill -0 "$first" 2>/dev/null || fail "the first instance ended without its console"

"$bin" "dodarregist://authflg=1&key1=19800101&key23=HANDOVER-SECOND" 2>"$out/second.log" {held}>&- &
second=$!
pids+=($second)
wait_for_line "$out/second.log" "single instance: waiting for the running instance to end" 20 ||
  fail "the second launch did not wait for the ending instance"
grep -q 'HANDOVER-SECOND' "$out/second.log" && fail "the second launch ran its URL while the first instance was still there"
grep -q 'handed the launch URL' "$out/second.log" && fail "the second launch handed its URL to an ending instance"

# Let go of the first instance's console and time its end.
start=$(date +%s%N)
cat "$out/first.pipe" {held}>&- >>"$out/first.log" &
drain=$!
pids+=($drain)
wait "$first"
rc=$?
end=$(date +%s%N)
exec {held}>&-
wait "$drain"
[ "$rc" -eq 0 ] || fail "the first instance exited with $rc"
wait_for_line "$out/first.log" "single instance: no longer taking launch URLs" 1 || fail "the first instance did not say it stopped listening"
ms=$(((end - start) / 1000000))
printf 'e2e: the first instance ended %d.%03d s after its console was let go (window closed while idle)\n' $((ms / 1000)) $((ms % 1000))

wait_for_line "$out/second.log" "key23:key23:HANDOVER-SECOND" 20 || fail "the second launch did not run its URL"
grep -qF "single instance: the previous instance has ended; this one takes launch URLs" "$out/second.log" ||
  fail "the second launch did not take over as the instance"
second_wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$second" --name 'DodarRegist' | head -n 1)
[ -n "$second_wid" ] || fail "the second launch shows no window"

# Another program's window covers it; a third launch hands its URL over and the window comes
# forward. (Without a window manager X refuses the focus to a program that asks with the time of
# its last event, so the focus itself is checked in the integration test.)
xmessage -geometry 1024x768+0+0 'a window over the instance' &
pids+=($!)
cover=$(timeout 20 xdotool search --sync --onlyvisible --class Xmessage | head -n 1)
[ -n "$cover" ] || fail "no covering window"
wait_until 20 stacked_above "$cover" "$second_wid" || fail "the covering window is not over the instance"
"$bin" "dodarregist://authflg=7&key4=$pin?tid=HANDOVER-THIRD" 2>"$out/third.log"
rc=$?
[ "$rc" -eq 0 ] || fail "the third launch exited with $rc"
grep -q 'handed the launch URL to the running instance' "$out/third.log" || fail "the third launch did not hand its URL over"
wait_for_line "$out/second.log" "tid=HANDOVER-THIRD" 20 || fail "the instance was not handed the third URL"
wait_until 20 stacked_above "$second_wid" "$cover" || fail "the window did not come forward"

for log in first.log second.log third.log; do
  tr -d '\0' <"$out/$log" | grep -qE "$pin|19800101" && fail "a PIN reached the console ($log)"
done
echo "E2E OK: $out"
