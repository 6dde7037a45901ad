#!/usr/bin/env bash
# Sign-in end to end: scripts/demo drives the real binary under Xvfb (button pressed with
# xdotool); then the page the stand-in browser was asked to open, the process's exit, the requests
# the servers received and the screenshots are checked.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/dodar-e2e.XXXXXX)
fail() { echo "E2E FAIL: $*"; echo "--- app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }

env -u DISPLAY DODAR_BUILD_DIR="$build" DODAR_DEMO_SKIP_BUILD=1 DODAR_DEMO_REUSE_CARD_STACK=1 DODAR_DEMO_OUT="$out" \
  DODAR_DEMO_PERSONA=SATO-HANAKO DODAR_DEMO_TIMEOUT=60 \
  "$repo/scripts/demo" 'dodarregist://authflg=7&key4=9876?tid=E2E-0001' | tee "$out/demo.out"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "demo did not complete"

page=$(head -n 1 "$out/browser.log")
case "$page" in
  https://*/app/pc/mypage.php\?id=64608484236383653961yrbgzsbqshnoglws148469210914861238dvsu=zbopddvgpyjsqxzy\&hash=a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b\&tid=VR1000000001\&*) ;;
  *) fail "unexpected page: $page" ;;
esac
for field in '&myname=%E4%BD%90%E8%97%A4%E3%80%80%E8%8A%B1%E5%AD%90' '&cid=VR1000000002,VR1000000003' '&bs=1' '&termsflg=1' '&N1=' '&N2=' '&N3='; do
  case "$page" in *"$field"*) ;; *) fail "page lacks $field: $page" ;; esac
done
[ "$(wc -l <"$out/browser.log")" -eq 1 ] || fail "more than one page opened"
grep -q 'exited with 0' "$out/demo.out" || fail "the application did not end by itself"
grep -qE 'exited with 0 after [0-9]+\.[0-9]{3} s ' "$out/demo.out" || fail "times are not printed as 0.000 s"
for path in CertificateAuthentication.php AuthConfirm.php check_regist.php checklogin_kiyaku.php check_user.php; do
  [ "$(grep -c "$path" "$out/requests.jsonl")" -eq 1 ] || fail "expected one request to $path"
done
grep -q '9876' "$out/app.log" && fail "the PIN reached the console"
for shot in 01-card-screen.png 02-reading.png; do [ -s "$out/$shot" ] || fail "missing screenshot $shot"; done
grep -q '<td id="hash">a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b</td>' "$out/page.html" 2>/dev/null || fail "the portal page was not served"
echo "E2E OK: $out"
