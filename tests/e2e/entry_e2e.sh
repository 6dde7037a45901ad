#!/usr/bin/env bash
# Entry screen end to end, in mode "1" and mode "8": scripts/demo drives the real binary under
# Xvfb from the launch URL through the card read, types the entry screen from the keyboard (in
# mode "1" after an alert closed with Return, so the typing only lands if the focus came back) and
# waits for the confirmation screen. Then the request the application server received, the alerts
# the participant saw and the screenshots are checked.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "E2E FAIL: $*"; echo "--- $out/app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }

# run MODE URL SHOW_ALERT
run() {
  out=$(mktemp -d /tmp/dodar-e2e-entry.XXXXXX)
  env -u DISPLAY DODAR_BUILD_DIR="$build" DODAR_DEMO_SKIP_BUILD=1 DODAR_DEMO_REUSE_CARD_STACK=1 DODAR_DEMO_OUT="$out" \
    DODAR_DEMO_PERSONA=YAMADA-TARO DODAR_DEMO_TIMEOUT=60 DODAR_DEMO_SHOW_ALERT="$3" DODAR_DEMO_UNTIL=confirmation \
    "$repo/scripts/demo" "$2" | tee "$out/demo.out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "mode $1: demo did not reach the confirmation screen"
}

# The one cohort check, as the server read it.
expect_check() {
  local linkflg=$1
  [ "$(grep -c '"path":"/app/api/check_cohort_v2.php"' "$out/requests.jsonl")" -eq 1 ] || fail "expected one cohort check"
  local fields
  fields=$(grep '"path":"/app/api/check_cohort_v2.php"' "$out/requests.jsonl" |
    jq -r 'select(.accepted) | [.fields[] | .name + "=" + .value] | join("&")')
  [ "$fields" = "cohort_no=VAV100001&birth_ym=19800315&linkflg=$linkflg" ] || fail "cohort check fields: $fields"
}

run 1 'dodarregist://authflg=1&key1=550315&key2=2030&key3=5678&key4=1234?tid=E2E-0101' 1
expect_check 0
[ "$(grep -F '[alert]' "$out/app.log")" = '[alert] カナが未入力です' ] || fail "mode 1: alerts were not just the empty kana's"
grep -q 'とじるクリック' "$out/app.log" || fail "mode 1: the alert was not closed with its button"
for shot in 01-card-screen.png 03-entry-screen.png 03a-alert.png 04-entry-typed.png 04a-hyphens-removed.png 05-confirmation-screen.png; do
  [ -s "$out/$shot" ] || fail "mode 1: missing screenshot $shot"
done
grep -qE 'key4=1234|550315' "$out/app.log" && fail "mode 1: a PIN or access code reached the console"
[ -s "$out/browser.log" ] && fail "mode 1: a page was opened"
echo "E2E mode 1 OK: $out"

run 8 'dodarregist://authflg=8&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001&cohort_no=D0012345' 0
expect_check 1
grep -qF '[alert]' "$out/app.log" && fail "mode 8: an alert was shown"
for shot in 03-entry-screen.png 04-entry-typed.png 05-confirmation-screen.png; do
  [ -s "$out/$shot" ] || fail "mode 8: missing screenshot $shot"
done
[ -e "$out/04a-hyphens-removed.png" ] && fail "mode 8: the telephone row was typed"
echo "E2E mode 8 OK: $out"
