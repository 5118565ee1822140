#!/usr/bin/env bash
# End-to-end test of pairing and syncing two devices from the real application under Xvfb,
# through the test relay on 127.0.0.1:
#   sync_pairing_e2e.sh TAVLO_BINARY TAVLO_INVOKE TAVLO_TEST_RELAY ARTIFACT_DIR
# Device A is the window (sync_pairing.js); its Garden has a project note before it starts.
# Settings → Sync → "Create a new relay" with the relay address and creation token typed; the
# pairing QR is photographed (ARTIFACT_DIR/sync-pairing-qr.png) and zbarimg must read from it
# exactly the code "Copy pairing code" copies. Device B (tavlo-invoke, a folder of its own)
# joins with the code read from the QR, saves a project note and syncs; "Sync now" in the
# window then says "Synced · …" and B's note shows in the window's project list without a
# reload (ARTIFACT_DIR/sync-synced.png, sync-note-listed.png). The window closes through the
# closing flow.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 relay_bin=$3 artifacts=${4:-$(dirname "$1")/../artifacts}
e2e_need xdotool Xvfb xwd zbarimg
e2e_start sync-pairing

token=creation-token-0123456789abcdefXYZ
"$relay_bin" --create-token "$token" > "$work/relay.port" 2> "$work/relay.log" &
e2e_track $!
e2e_await_file "$work/relay.port" 30 "the test relay" "$work/relay.log"
relay="http://127.0.0.1:$(head -1 "$work/relay.port")"

note_json() {  # note_json ID TITLE CONTENT: a save_note request for a project note
  python3 -c 'import json, sys; print(json.dumps({"request": {"document": {
      "id": sys.argv[1], "kind": "note", "title": sys.argv[2], "date": None, "project": True,
      "updatedAt": "2025-01-01T00:00:00Z", "content": sys.argv[3]}}}))' "$1" "$2" "$3"
}
# Device A's Garden (its application data) needs a saved note before a relay can be created.
"$invoke" --app-data "$app_data" save_note "$(note_json plan-on-a 'Plan on A' $'Written on device A.\n')" > /dev/null
b_app="$work/device-b"
mkdir -p "$b_app"

# device_b: joins with the code read from the QR, saves a note and syncs; answers kept.
device_b() {
  local code
  code=$(cat "$work/qr-code" 2>/dev/null || true)
  "$invoke" --app-data "$b_app" join_sync_garden \
    "{\"request\":{\"pairingCode\":\"$code\",\"choice\":\"merge\"}}" > "$work/b-join.json" 2>&1 &&
  "$invoke" --app-data "$b_app" save_note "$(note_json from-device-b 'From device B' $'Written on device B.\n')" \
    > "$work/b-save.json" 2>&1 &&
  "$invoke" --app-data "$b_app" sync_now > "$work/b-sync.json" 2>&1
}
# The page's requests; "screenshot NAME X Y" and "device-b X Y" answer by moving the pointer
# to the screen point X Y once done, which the page waits for.
sync_request() {
  local rc=0
  case $1 in
    screenshot)
      e2e_screenshot "$2" "$(e2e_app_window)" || rc=$?
      if [ "$2" = sync-pairing-qr ]; then
        zbarimg --quiet --raw "$artifacts/$2.png" > "$work/qr-read" 2> "$work/zbarimg.log" || rc=$?
        tr -d '\n' < "$work/qr-read" > "$work/qr-code"
      fi ;;
    device-b) device_b || rc=$? ;;
    *) e2e_input_request "$@"; return ;;
  esac
  xdotool mousemove "${@: -2:1}" "${@: -1}"
  return "$rc"
}

# The pairing code stays out of the test's output. The closing flow ends the application.
E2E_UNPRINTED=copied-code
e2e_scenario "$bin" 240 sync_request \
  "$(e2e_js prelude "window.__E2E_RELAY__ = '$relay'; window.__E2E_TOKEN__ = '$token';")" \
  "$here/page_helpers.js" "$here/sync_pairing.js"
e2e_passed workspace-ready sidebar-opened sync-section-not-configured b-note-not-listed-yet \
  relay-form-typed relay-created token-not-kept-in-a-field sync-now-offered pairing-code-copied \
  copied-code qr-in-view screenshot-taken device-b-done b-note-not-listed-before-sync-now \
  synced-message b-note-listed-without-reload status-shows-relay b-note-opens \
  closing-flow-started
e2e_no_failed_check
expect "the page loaded once (no reload)" 1 "$(grep -c '"name":"workspace-ready"' "$report")"

check_that "screenshot $artifacts/sync-pairing-qr.png" test -s "$artifacts/sync-pairing-qr.png"
for shot in sync-synced sync-note-listed; do
  check_that "screenshot $artifacts/$shot.png" test -s "$artifacts/$shot.png"
done
copied=$(python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("page "):
        r = json.loads(line[5:])
        if r["name"] == "copied-code": print(r["detail"])' "$report")
expect "zbarimg reads one QR code" 1 "$(grep -c . "$work/qr-read" 2>/dev/null || echo 0)"
expect "the QR holds exactly the copied pairing code" "$copied" "$(cat "$work/qr-code" 2>/dev/null)"
expect_has "B joined" '"configured":true' "$(cat "$work/b-join.json" 2>/dev/null)"
expect_has "B's sync answered" '"uploadedBundles"' "$(cat "$work/b-sync.json" 2>/dev/null)"
check_that "A's note arrived on B" test -s "$b_app/notes/plan-on-a.md"
check_that "B's note arrived in A's Garden" test -s "$app_data/notes/from-device-b.md"
status=$("$invoke" --app-data "$app_data" get_sync_status)
expect "A's sync status: configured, no error" '[true, null]' \
  "$(python3 -c 'import json,sys; a = json.loads(sys.argv[1]); print(json.dumps([a["configured"], a["lastError"]]))' "$status")"
# The secrets stay out of the artifacts and the logs.
key=$(sed -n 's/^gardenKey: *//p' "$app_data/sync/config.yaml" | tr -d "'\"")
expect "the Garden key is in A's configuration" 43 "${#key}"
expect "no log holds the Garden key or the pairing code" "" \
  "$(grep -lF -e "$key" -e "${copied:-no code}" "$work"/*.log 2>/dev/null || true)"
e2e_no_console_errors
finish "sync pairing e2e"
