#!/usr/bin/env bash
# Registration end to end in modes "1", "2" and "8": scripts/demo drives the real binary under
# Xvfb from the launch URL through the card read, types the entry screen from the keyboard,
# presses the registration button on the confirmation screen and waits for the process's exit.
# Then the page the stand-in browser was asked to open (and received), the requests the servers
# received in their order with their fields, the alerts, the console and the screenshots are checked.
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "E2E FAIL: mode $mode: $*"; echo "--- $out/app.log"; tail -n 40 "$out/app.log" 2>/dev/null; exit 1; }

# run MODE PERSONA
run() {
  mode=$1
  out=$(mktemp -d /tmp/dodar-e2e-regist.XXXXXX)
  env -u DISPLAY DODAR_BUILD_DIR="$build" DODAR_DEMO_SKIP_BUILD=1 DODAR_DEMO_REUSE_CARD_STACK=1 DODAR_DEMO_OUT="$out" \
    DODAR_DEMO_PERSONA="$2" DODAR_DEMO_TIMEOUT=60 "$repo/scripts/demo" "$mode" | tee "$out/demo.out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "the demo did not complete"
  grep -q 'exited with 0' "$out/demo.out" || fail "the application did not end by itself"
  grep -qF '[alert]' "$out/app.log" && fail "an alert was shown: $(grep -F '[alert]' "$out/app.log")"
  # No PIN or access code in clear on the console.
  grep -qE 'key[1-5]=[^*&?]' "$out/app.log" && fail "a PIN or access code reached the console"
  for shot in 01-card-screen.png 02-reading.png 03-entry-screen.png 04-entry-typed.png 05-confirmation-screen.png \
    06-registering.png; do
    [ -s "$out/$shot" ] || fail "missing screenshot $shot"
  done
}

# The accepted API requests in arrival order (the terms check and the cohort link go out together
# and may arrive in either order, so they are sorted).
paths() {
  jq -r 'select(.accepted) | .path' "$out/requests.jsonl" | grep -v '^/app/pc/' |
    awk 'NR <= 3 { print; next } { tail = tail $0 "\n" } END { printf "%s", tail | "sort" }' | tr '\n' ' '
}
# field PATH NAME: the value the server received.
field() {
  jq -r --arg p "$1" --arg n "$2" 'select(.path == $p) | .fields[] | select(.name == $n) | .value' "$out/requests.jsonl"
}
expect() { [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"; }
expect_page() {
  [ "$(wc -l <"$out/browser.log")" -eq 1 ] || fail "not exactly one page opened"
  expect "$(cat "$out/browser.log")" "https://app.dodar.example/app/pc/$1" "page"
  grep -q "<title>$2</title>" "$out/page.html" 2>/dev/null || fail "the portal page was not served"
}

# Registration from the card face: SATO-HANAKO, registered before ("21").
run 1 SATO-HANAKO
expect "$(paths)" "/app/api/check_cohort_v2.php /base/ext/UserIDRegist_ex2.php /base/ext/WriteUserExtension.php /app/api/check_kiyaku.php /app/api/linkcohortno_v2.php " "requests"
expect "$(field /base/ext/UserIDRegist_ex2.php commonName)" "佐藤　花子" "registered name"
expect "$(field /base/ext/UserIDRegist_ex2.php gender)" "2" "registered gender"
expect "$(field /base/ext/WriteUserExtension.php user_id)" "RZ1000000000001" "extension user id"
expect "$(field /base/ext/WriteUserExtension.php extension3)" "09012345678" "telephone"
expect "$(field /app/api/linkcohortno_v2.php cohort_no)" "VAV100002" "linked cohort number"
expect_page finish.php 登録完了
echo "E2E mode 1 OK: $out"

# Registration from the signature certificate: the gender arrives as a word.
run 2 SATO-HANAKO
expect "$(paths)" "/app/api/check_cohort_v2.php /base/ext/UserIDRegist_ex2.php /base/ext/WriteUserExtension.php /app/api/check_kiyaku.php /app/api/linkcohortno_v2.php " "requests"
expect "$(field /base/ext/UserIDRegist_ex2.php gender)" "女性" "registered gender"
expect "$(field /app/api/linkcohortno_v2.php gender)" "女性" "linked gender"
expect_page finish.php 登録完了
echo "E2E mode 2 OK: $out"

# Family link: the portal's account SATO-HANAKO (VR1000000001, own cohort number D0012345) links
# the card's holder YAMADA-TARO.
run 8 YAMADA-TARO
order=$(jq -r 'select(.accepted) | .path' "$out/requests.jsonl" | tr '\n' ' ')
expect "$order" "/app/api/check_cohort_v2.php /base/ext/UserIDRegist_ex2.php /base/ext/UserIDJoin.php /app/api/linkcohortno.php /app/api/link_parent_v2.php /app/pc/finish_link.php " "request order"
expect "$(field /base/ext/UserIDRegist_ex2.php mailaddress)" "" "e-mail of a family link"
expect "$(field /base/ext/UserIDJoin.php user_id)" "VR1000000001" "joined account"
expect "$(field /base/ext/UserIDJoin.php combine_user_id)" "RZ1000000000070" "joined registration"
expect "$(field /app/api/link_parent_v2.php cohortno)" "D0012345" "parent's cohort number"
expect "$(field /app/api/link_parent_v2.php tid)" "RZ1000000000070" "linked registration"
expect "$(field /app/api/link_parent_v2.php pid)" "VR1000000001" "parent's account"
expect_page finish_link.php 連携完了
echo "E2E mode 8 OK: $out"
