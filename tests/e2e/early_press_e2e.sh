#!/usr/bin/env bash
# The read button pressed the moment the window appears, while the application may still be loading
# its card and network engine: the press is kept, not lost, and the sign-in runs to the page.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/dodar-e2e-early.XXXXXX)
fail() { echo "E2E FAIL: $*"; echo "--- app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }

env -u DISPLAY DODAR_BUILD_DIR="$build" DODAR_DEMO_SKIP_BUILD=1 DODAR_DEMO_REUSE_CARD_STACK=1 DODAR_DEMO_OUT="$out" \
  DODAR_DEMO_PERSONA=SATO-HANAKO DODAR_DEMO_TIMEOUT=60 DODAR_DEMO_EARLY_PRESS=1 \
  "$repo/scripts/demo" 'dodarregist://authflg=7&key4=9876?tid=E2E-0004' | tee "$out/demo.out"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "demo did not complete"
case "$(head -n 1 "$out/browser.log")" in
  https://*/app/pc/mypage.php\?id=*\&tid=VR1000000001\&*) ;;
  *) fail "unexpected page: $(head -n 1 "$out/browser.log")" ;;
esac
grep -q 'exited with 0' "$out/demo.out" || fail "the application did not end by itself"
[ "$(grep -c 'CertificateAuthentication.php' "$out/requests.jsonl")" -eq 1 ] || fail "expected one sign-in"
grep -q '9876' "$out/app.log" && fail "the PIN reached the console"
echo "E2E OK: $out"
