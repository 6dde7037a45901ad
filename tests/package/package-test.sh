#!/usr/bin/env bash
# The Debian package on a machine of its own. Run as root inside a fresh Debian 12 root (see
# README.md, "The Debian package"); it changes the machine it runs on. It installs the package with
# apt, checks that the desktop names it as the handler of dodarregist:// URLs, opens a launch URL
# with xdg-open under Xvfb and waits for the application's window, then purges the package and
# checks that nothing of it is left behind.
#
#   tests/package/package-test.sh [PACKAGE.deb]    (default: the newest dist/dodar-regist_*.deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=${1:-$(ls -t "$root"/dist/dodar-regist_*.deb 2>/dev/null | head -n 1)}
[ -f "$deb" ] || { echo "package-test: no package; build one with scripts/package" >&2; exit 1; }
deb=$(realpath "$deb")
[ "$(id -u)" = 0 ] || { echo "package-test: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d /tmp/dodar-package-test.XXXXXX)
say() { echo "package-test: $*"; }
fail() {
  echo "PACKAGE TEST FAIL: $*"
  [ -s "$work/app.log" ] && { echo "--- application's console"; tail -n 20 "$work/app.log"; }
  exit 1
}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Every path on the machine but the volatile ones, the package manager's own records and this
# project's folder; compared before the install and after the purge.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path "$root" \) -prune \
    -o -print | LC_ALL=C sort
}
# Files that mention the application where the desktop and the package's triggers keep their
# databases and caches (binary ones included), outside the package manager's own records.
mentions() {
  grep -rl --exclude-dir=apt --exclude-dir=dpkg -e dodar-regist -e dodarregist /usr/share/applications /usr/share/mime \
    /usr/share/icons /usr/share/metainfo /usr/local/share /etc /var/lib /var/cache /root/.config /root/.local 2>/dev/null || true
}

say "package $(basename "$deb")"
apt-get update -qq
# The test's own tools, and what the package asks for (what apt would install with it), come
# first: what differs from here on is the package's own doing.
apt-get install -y -qq --no-install-recommends xvfb xdotool >/dev/null
apt-get satisfy -y -qq "$(dpkg-deb --field "$deb" Depends), $(dpkg-deb --field "$deb" Recommends)" >/dev/null
snapshot >"$work/before.txt"
[ -z "$(mentions)" ] || fail "the machine mentions the application before the install: $(mentions)"

say "apt-get install $deb"
apt-get install -y -qq "$deb" >/dev/null
[ "$(dpkg-query -W -f='${Status}' dodar-regist)" = "install ok installed" ] || fail "the package is not installed"
ldd /usr/bin/dodar-regist | grep -q 'not found' && fail "libraries missing: $(ldd /usr/bin/dodar-regist | grep 'not found')"
desktop=/usr/share/applications/dodar-regist.desktop
grep -qx 'MimeType=x-scheme-handler/dodarregist;' "$desktop" || fail "$desktop declares no dodarregist handler"
grep -qx 'Exec=dodar-regist %u' "$desktop" || fail "$desktop does not pass the URL"
[ -s /usr/share/icons/hicolor/scalable/apps/dodar-regist.svg ] || fail "no icon"
ls /usr/share/metainfo/*.metainfo.xml | xargs grep -l '<launchable type="desktop-id">dodar-regist.desktop<' >/dev/null ||
  fail "no AppStream metainfo for the desktop entry"
grep -qx 'x-scheme-handler/dodarregist=dodar-regist.desktop;' /usr/share/applications/mimeinfo.cache ||
  fail "the desktop database was not refreshed on install"
handler=$(HOME="$work/home" xdg-mime query default x-scheme-handler/dodarregist)
[ "$handler" = dodar-regist.desktop ] || fail "xdg-mime names '$handler' as the dodarregist:// handler"
say "xdg-mime query default x-scheme-handler/dodarregist: $handler"

exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" display || fail "Xvfb did not start"
export DISPLAY=":$display"
mkdir -p -m 700 "$work/home" "$work/run"
url='dodarregist://authflg=7&key4=4321?tid=PACKAGE-TEST'
say "xdg-open '$url'"
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" xdg-open "$url" >"$work/app.log" 2>&1 &
opener=$!
pids+=($opener)
wid=$(timeout 30 xdotool search --sync --onlyvisible --name 'DodarRegist' | head -n 1) || true
[ -n "$wid" ] || fail "no window of the application"
app=$(xdotool getwindowpid "$wid") || fail "the window names no process"
pids+=($app)
[ "$(readlink "/proc/$app/exe")" = /usr/bin/dodar-regist ] || fail "the window is not the packaged binary's"
for _ in $(seq 1 200); do grep -q 'authflg:authflg:7' "$work/app.log" && break; sleep 0.05; done
grep -q 'authflg:authflg:7' "$work/app.log" || fail "the application did not get the launch URL"
tr '\0' ' ' <"/proc/$app/cmdline" | grep -q 4321 && fail "the PIN is in the process list"
say "window $wid of /usr/bin/dodar-regist (pid $app), which read the launch URL"
kill "$app"
wait "$opener" 2>/dev/null || true

say "apt-get purge dodar-regist"
apt-get purge -y -qq dodar-regist >/dev/null
dpkg-query -W dodar-regist >/dev/null 2>&1 && fail "dpkg still knows the package"
ls /var/lib/dpkg/info/dodar-regist.* >/dev/null 2>&1 && fail "maintainer files left in /var/lib/dpkg/info"
handler=$(HOME="$work/home" xdg-mime query default x-scheme-handler/dodarregist)
[ -z "$handler" ] || fail "xdg-mime still names '$handler' after the purge"
left=$(mentions)
[ -z "$left" ] || fail "files still mention the application: $left"
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff" || fail "the machine differs from before the install: $(cat "$work/left.diff")"
say "nothing left behind"
echo "PACKAGE TEST OK"
