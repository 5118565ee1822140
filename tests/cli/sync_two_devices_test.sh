#!/usr/bin/env bash
# Two devices synchronising one Garden through the test relay on 127.0.0.1, with tavlo-invoke
# only: A creates the sync Garden, B previews the pairing code and joins it with "merge", both
# edit and sync, the relay goes away, and B disconnects. Each device has an application-data
# folder and a Garden folder of its own under one temporary folder. Texts are compared byte for
# byte.
#
# Along the way every answer, every error and all standard error are kept, and at the end the
# Garden key and the relay capability (read from A's "sync/config.yaml") must occur in no file of
# either device but the two "sync/config.yaml", and in none of what was answered or printed; the
# pairing code itself carries them only encoded, and must occur only in answers.
#
#   sync_two_devices_test.sh path/to/tavlo-invoke path/to/tavlo-test-relay
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: sync_two_devices_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
RELAY_BIN=${2:?usage: sync_two_devices_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
source "$(dirname "$0")/../support/sync_devices.sh"
sync_devices_begin sync-two

# ---- two devices, each with an application-data folder and a Garden of its own ----
make_device a 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51
make_device b 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52
make_device c 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e53  # never connects: an empty Garden
GA="$WORK/a/garden"
GB="$WORK/b/garden"

refused() {  # refused DESCRIPTION EXPECTED-TEXT DEVICE COMMAND [JSON]
  local what=$1 expected=$2
  shift 2
  call "$@"
  expect "$what" "(exit 1) $expected" "(exit $RC) $ANSWER"
}
json_string() { "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
config_value() {  # config_value DEVICE KEY: a scalar of the device's "sync/config.yaml"
  sed -n "s/^$2: *//p" "$WORK/$1/app/sync/config.yaml" | tr -d "'\""
}
save() {  # save DEVICE ID KIND DATE-JSON TITLE CONTENT: save_note
  ok "$1 saves $2" "$1" save_note "$("$PY" -c '
import json, sys
_, i, kind, date, title, content = sys.argv
print(json.dumps({"request": {"document": {"id": i, "kind": kind, "title": title or None,
      "date": json.loads(date), "content": content, "updatedAt": "2025-01-01T00:00:00Z"}}}))' \
    "$2" "$3" "$4" "$5" "$6")"
}
# Texts are compared as JSON strings, so that command substitution keeps their final newlines.
body_json() {  # body_json FILE: the note body after its front matter, as JSON
  "$PY" -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read().split("\n---\n\n", 1)[1]))' "$1"
}
versions_hold() {  # versions_hold DEVICE ID TEXT [protected]: a version of ID has content TEXT
  call "$1" list_note_versions "{\"request\":{\"id\":\"$2\"}}"
  "$PY" -c '
import json, sys
versions = json.loads(sys.stdin.read())["versions"]
want, protected = sys.argv[1], sys.argv[2] == "protected"
sys.exit(0 if any(v["content"] == want and (v.get("protected") or not protected)
                  for v in versions) else 1)' "$3" "${4:-}" <<<"$ANSWER"
}

PARAGRAPHS=$'First paragraph.\n\nSecond paragraph.\n\nThird paragraph.\n'
SHARED_A=$'Written on A, before pairing.\n'
SHARED_B=$'Written on B, before pairing.\n'

# ---- both devices have notes before pairing; "shared" exists on both with other texts ----
save a plan note null Plan "$PARAGRAPHS"
save a only-a note null "Only A" $'A alone.\n'
save a shared note null Shared "$SHARED_A"
save a 2025-03-09 daily '"2025-03-09"' "" $'Plan the day.\n'
save b only-b note null "Only B" $'B alone.\n'
save b shared note null Shared "$SHARED_B"
cp "$GB/notes/shared.md" "$WORK/shared-b.md"

# ---- A creates the sync Garden ----
refused "a creation token of 31 characters" "Invalid relay creation token" a create_sync_garden \
  "{\"request\":{\"relayUrl\":\"$RELAY_URL\",\"creationToken\":\"${TOKEN:0:31}\"}}"
[[ ! -e "$WORK/a/app/sync/config.yaml" ]]
check "a refused creation writes no configuration" $?
refused "get_pairing_material without configuration" "Sync is not configured" a get_pairing_material

ok "create_sync_garden" a create_sync_garden \
  "{\"request\":{\"relayUrl\":\"$RELAY_URL///\",\"creationToken\":\"  $TOKEN \"}}"
CREATED=$ANSWER
expect "create answers the pairing material" '["pairingCode", "pairingQrSvg", "status"]' "$(q 'list(a)')"
expect "create status" '[true, "'"$RELAY_URL"'", null, 30]' \
  "$(q '[a["status"][k] for k in ("configured", "relayUrl", "lastError", "retentionDays")]')"
CODE=$(qt 'a["pairingCode"]')
expect_has "the QR code is SVG" "<svg" "$(qt 'a["pairingQrSvg"]')"
[[ -f "$WORK/a/app/sync/config.yaml" ]]
check "a is connected" $?
expect "a's configuration is owner-only" "600" "$(stat -c %a "$WORK/a/app/sync/config.yaml")"
GARDEN_KEY=$(config_value a gardenKey)
CAPABILITY=$(config_value a capability)
GARDEN_ID=$(config_value a gardenId)
expect "Garden key read from A" "43" "${#GARDEN_KEY}"
expect "capability read from A" "43" "${#CAPABILITY}"
expect "relay URL stored without trailing slashes" "$RELAY_URL" "$(config_value a relayUrl)"
expect "cursor after creation" "0" "$(config_value a cursor)"
refused "a second create" "This device is already connected to a sync Garden" a create_sync_garden \
  "{\"request\":{\"relayUrl\":\"$RELAY_URL\",\"creationToken\":\"$TOKEN\"}}"

ok "get_sync_status on A" a get_sync_status
expect "A's status" '[true, "'"$RELAY_URL"'", null, 30]' \
  "$(q '[a[k] for k in ("configured", "relayUrl", "lastError", "retentionDays")]')"

# ---- B previews the code ----
ok "inspect_sync_pairing on B" b inspect_sync_pairing "{\"request\":{\"pairingCode\":\"  $CODE\n\"}}"
expect "preview" "{\"relayUrl\": \"$RELAY_URL\", \"gardenId\": \"$GARDEN_ID\", \"currentGardenHasNotes\": true}" \
  "$(q 'a')"
ok "inspect_sync_pairing on an empty Garden" c inspect_sync_pairing "{\"request\":[\"$CODE\"]}"
expect "an empty Garden has no notes" "false" "$(q 'a["currentGardenHasNotes"]')"
refused "a truncated code" "Invalid pairing code" b inspect_sync_pairing \
  "{\"request\":{\"pairingCode\":\"${CODE:0:40}\"}}"
ok "get_sync_status on B before joining" b get_sync_status
expect "B is not connected" '{"configured": false, "relayUrl": null, "lastSyncedAt": null, "lastError": null, "retentionDays": 30}' \
  "$(q 'a')"

# ---- B joins with "merge" ----
cp "$GA/notes/shared.md" "$WORK/shared-a.md"
ok "join_sync_garden" b join_sync_garden "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"
expect "join answer keys" '["uploadedBundles", "downloadedBundles", "changedDocuments", "status"]' "$(q 'list(a)')"
expect "join status" '[true, null, 30]' "$(q '[a["status"][k] for k in ("configured", "lastError", "retentionDays")]')"
check_that "the join downloaded the bootstrap" test "$(q 'a["downloadedBundles"]')" -ge 1
check_that "the join uploaded B's own notes" test "$(q 'a["uploadedBundles"]')" -ge 1
check_that "the join changed documents" test "$(q 'a["changedDocuments"]')" -ge 1
for f in notes/plan.md notes/only-a.md daily/2025-03-09.md; do
  check_that "$f arrived on B byte for byte" cmp -s "$GA/$f" "$GB/$f"
done
check_that "B kept its own note" test -f "$GB/notes/only-b.md"
expect_has "shared note became a pairing draft" "pairing_without_common_base" "$(cat "$GB/notes/shared.md")"
for side in shared-a shared-b; do
  digest=$(b3sum --no-names "$WORK/$side.md")
  check_that "$side kept in versions/originals" cmp -s "$WORK/$side.md" "$GB/versions/originals/$digest.md"
done
check_that "B's side of the draft is a protected version" versions_hold b shared "$SHARED_B" protected
check_that "A's side of the draft is a protected version" versions_hold b shared "$SHARED_A" protected
[[ "$(config_value b deviceId)" != "$(config_value a deviceId)" ]]
check "B has a device identity of its own" $?
expect "B shares A's Garden key" "$GARDEN_KEY" "$(config_value b gardenKey)"
refused "a second join" "Disconnect the current sync Garden before joining another" b join_sync_garden \
  "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"

# ---- A receives what only B had; both sides then agree ----
ok "sync_now on A" a sync_now
check_that "B's note arrived on A" cmp -s "$GA/notes/only-b.md" "$GB/notes/only-b.md"
ok "sync_now on B" b sync_now
expect "both Gardens agree after pairing" "$(synced_tree "$GA")" "$(synced_tree "$GB")"

# ---- both edit one note in different paragraphs ----
ONLY_A_EDIT=$'First paragraph, edited on A.\n\nSecond paragraph.\n\nThird paragraph.\n'
ONLY_B_EDIT=$'First paragraph.\n\nSecond paragraph.\n\nThird paragraph, edited on B.\n'
BOTH_EDITS=$'First paragraph, edited on A.\n\nSecond paragraph.\n\nThird paragraph, edited on B.\n'
save a plan note null Plan "$ONLY_A_EDIT"
save b plan note null Plan "$ONLY_B_EDIT"
ok "get_pairing_material on A runs a sync" a get_pairing_material
expect "pairing code unchanged" "$CODE" "$(qt 'a["pairingCode"]')"
expect "its status has no error" "null" "$(q 'a["status"]["lastError"]')"
ok "sync_now on B" b sync_now
expect "sync_now answer keys" '["uploadedBundles", "downloadedBundles", "changedDocuments", "status"]' "$(q 'list(a)')"
expect "sync_now status" "[true, \"$RELAY_URL\", null, 30]" \
  "$(q '[a["status"][k] for k in ("configured", "relayUrl", "lastError", "retentionDays")]')"
check_that "B uploaded its edit" test "$(q 'a["uploadedBundles"]')" -ge 1
check_that "B downloaded A's edit" test "$(q 'a["downloadedBundles"]')" -ge 1
check_that "B's sync changed the note" test "$(q 'a["changedDocuments"]')" -ge 1
check_that "B's lastSyncedAt is set" test "$(q 'a["status"]["lastSyncedAt"]')" != null
expect "B holds both edits" "$(json_string "$BOTH_EDITS")" "$(body_json "$GB/notes/plan.md")"
ok "sync_now on A" a sync_now
expect "A holds both edits" "$(json_string "$BOTH_EDITS")" "$(body_json "$GA/notes/plan.md")"
check_that "the two files are identical" cmp -s "$GA/notes/plan.md" "$GB/notes/plan.md"
check_that "A's versions keep A's text from before the merge" versions_hold a plan "$ONLY_A_EDIT"
check_that "B's versions keep B's text from before the merge" versions_hold b plan "$ONLY_B_EDIT"

# ---- an outside edit on B, overwritten by A's delta, stays in B's versions ----
OUTSIDE=$'Changed by another program on B.\n'
"$PY" - "$GB/notes/plan.md" "$OUTSIDE" <<'PY'
import sys
path, body = sys.argv[1], sys.argv[2]
head = open(path).read().split("\n---\n\n", 1)[0]
open(path, "w").write(head + "\n---\n\n" + body)
PY
save a plan note null Plan $'Rewritten on A.\n'
ok "sync_now on A sends its rewrite" a sync_now
ok "sync_now on B" b sync_now
[[ "$(body_json "$GB/notes/plan.md")" != "$(json_string "$OUTSIDE")" ]]
check "A's delta changed B's note" $?
# Both sides replaced the whole text at once, so the merge interleaves what is left of each;
# neither text is lost, since each device keeps its own in its versions.
check_that "B's outside edit is kept in B's versions" versions_hold b plan "$OUTSIDE"
ok "sync_now on A" a sync_now
check_that "A's rewrite is kept in A's versions" versions_hold a plan $'Rewritten on A.\n'
ok "sync_now on B" b sync_now
expect "both Gardens agree" "$(synced_tree "$GA")" "$(synced_tree "$GB")"
expect "A's outbox is empty" "" "$(ls -A "$WORK/a/app/sync/outbox" 2>/dev/null)"
expect "B's outbox is empty" "" "$(ls -A "$WORK/b/app/sync/outbox" 2>/dev/null)"

# ---- the relay goes away ----
kill "$RELAY_PID" 2>/dev/null
wait "$RELAY_PID" 2>/dev/null
RELAY_PID=
call b sync_now
expect "sync_now with the relay down fails" "1" "$RC"
expect_has "its text" "Sync relay is unavailable: " "$ANSWER"
DOWN_ERROR=$ANSWER
ok "get_sync_status on B" b get_sync_status
expect "lastError is the run's error" "$(json_string "$DOWN_ERROR")" "$(q 'a["lastError"]')"
expect "still configured" "true" "$(q 'a["configured"]')"
call a get_pairing_material
expect_has "get_pairing_material with the relay down" "(exit 1) Sync relay is unavailable: " "(exit $RC) $ANSWER"

# ---- disconnecting is local and repeatable ----
ok "disconnect_sync on C (never connected)" c disconnect_sync
expect "disconnect answers null" "null" "$ANSWER"
before=$(synced_tree "$GB")
ok "disconnect_sync on B" b disconnect_sync
expect "disconnect answers null" "null" "$ANSWER"
expect "B's sync stores are gone" "" "$(ls -A "$WORK/b/app" | grep '^sync')"
expect "B's notes stay" "$before" "$(synced_tree "$GB")"
ok "get_sync_status after disconnecting" b get_sync_status
expect "B is no longer connected" "false" "$(q 'a["configured"]')"
ok "disconnect_sync twice" b disconnect_sync

# ---- the secrets occur only in the configurations (B's went with the disconnect) ----
secret_files=$(grep -rlF -e "$GARDEN_KEY" -e "$CAPABILITY" "$WORK/a" "$WORK/b" "$WORK/c" \
  | grep -v -e "^$WORK/a/app/sync/config.yaml\$" -e "^$WORK/b/app/sync/config.yaml\$")
expect "no other file of either device holds a secret" "" "$secret_files"
expect "no answer or error text holds a secret" "" \
  "$(grep -F -e "$GARDEN_KEY" -e "$CAPABILITY" "$ANSWERS" | cut -c1-200)"
expect "no standard error holds a secret" "" "$(grep -F -e "$GARDEN_KEY" -e "$CAPABILITY" "$STDERR" | cut -c1-200)"
code_files=$(grep -rlF -e "$CODE" "$WORK/a" "$WORK/b" "$WORK/c")
expect "no file holds the pairing code" "" "$code_files"
expect "the pairing code is only ever answered as pairingCode" "" \
  "$(sed 's/"pairingCode":"[A-Za-z0-9_-]*"//' "$ANSWERS" | grep -F -e "$CODE" | cut -c1-200)"
expect "no standard error holds the pairing code" "" "$(grep -F -e "$CODE" "$STDERR" | cut -c1-200)"

finish "sync two devices"
