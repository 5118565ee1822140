#!/usr/bin/env bash
# Three devices on one sync Garden through the test relay on 127.0.0.1, with tavlo-invoke only,
# in the states that once left sync stuck or notes doubled:
#   1. B disconnects, edits a note, and joins again with "merge": no note of any device changes
#      but for that edit, no text is doubled, and the edit reaches A and C once;
#   2. a note of about 600 KB on A: A's sync succeeds and names it (it is left out), a small edit
#      of another note still reaches B and C, and trashing the large note carries on;
#   3. a bundle stored again on the relay under another id, once with a byte flipped and once
#      as it was: every device's next sync succeeds with the skipped-bundle warning and the
#      notes of all three still converge.
# Each device has an application-data folder and a Garden of its own under one temporary folder.
#
#   sync_three_devices_test.sh path/to/tavlo-invoke path/to/tavlo-test-relay
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: sync_three_devices_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
RELAY_BIN=${2:?usage: sync_three_devices_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
source "$(dirname "$0")/../support/sync_devices.sh"
sync_devices_begin sync-three

make_device a 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e61
make_device b 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e62
make_device c 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e63

save_json() {  # save_json ID TITLE CONTENT: the save_note arguments
  "$PY" -c '
import json, sys
_, i, title, content = sys.argv
print(json.dumps({"request": {"document": {"id": i, "kind": "note", "title": title,
      "date": None, "content": content, "updatedAt": "2025-01-01T00:00:00Z"}}}))' "$1" "$2" "$3"
}
save() {  # save DEVICE ID TITLE CONTENT
  ok "$1 saves $2" "$1" save_note "$(save_json "$2" "$3" "$4")"
}
sync() {  # sync DEVICE...: sync_now on each
  local d
  for d in "$@"; do ok "sync_now on $d" "$d" sync_now; done
}
tree() { synced_tree "$WORK/$1/garden"; }  # tree DEVICE
# Every synchronised file of DEVICE has one front matter: a doubled note carries a second one
# (and a second identity line) as body text.
no_doubled_text() {  # no_doubled_text DEVICE
  "$PY" - "$WORK/$1/garden" <<'PY'
import os, sys
root = sys.argv[1]
bad = []
for folder in ("notes", "daily"):
    d = os.path.join(root, folder)
    if not os.path.isdir(d):
        continue
    for name in os.listdir(d):
        text = open(os.path.join(d, name), encoding="utf-8").read()
        ids = [l for l in text.split("\n") if l.startswith("id: ")]
        if text.count("\n---\n") != 1 or len(ids) != 1:
            bad.append(name)
sys.exit(1 if bad else 0)
PY
}
status_of() {  # status_of DEVICE: sets ANSWER to get_sync_status
  ok "get_sync_status on $1" "$1" get_sync_status
}

# ---- 1. create, join, edit on all three; B leaves and joins again ----
save a plan Plan $'First.\n\nSecond.\n'
save a only-a "Only A" $'A alone.\n'
save b only-b "Only B" $'B alone.\n'
save c only-c "Only C" $'C alone.\n'
ok "create_sync_garden" a create_sync_garden \
  "{\"request\":{\"relayUrl\":\"$RELAY_URL\",\"creationToken\":\"$TOKEN\"}}"
CODE=$(qt 'a["pairingCode"]')
GARDEN_ID=$(sed -n 's/^gardenId: *//p' "$WORK/a/app/sync/config.yaml" | tr -d "'\"")
ok "B joins" b join_sync_garden "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"
ok "C joins" c join_sync_garden "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"
sync a b c
save a plan Plan $'First, from A.\n\nSecond.\n'
save b only-a "Only A" $'A alone, touched by B.\n'
save c only-b "Only B" $'B alone, touched by C.\n'
sync a b c a b c
expect "A and B agree" "$(tree a)" "$(tree b)"
expect "A and C agree" "$(tree a)" "$(tree c)"
check_that "A holds no doubled text" no_doubled_text a

ok "B disconnects" b disconnect_sync
save b only-c "Only C" $'C alone, edited on B while disconnected.\n'
BEFORE_B=$(tree b)
ok "B joins again with merge" b join_sync_garden \
  "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"
expect "the join has no error" "null" "$(q 'a["status"]["lastError"]')"
expect "every note on B as before the join" "$BEFORE_B" "$(tree b)"
check_that "B holds no doubled text" no_doubled_text b
sync a c
expect "A has every note of B" "$(tree b)" "$(tree a)"
expect "C has every note of B" "$(tree b)" "$(tree c)"
expect "B's edit reached A once" "1" "$(grep -c 'edited on B while disconnected' "$WORK/a/garden/notes/only-c.md")"
check_that "A holds no doubled text" no_doubled_text a
check_that "C holds no doubled text" no_doubled_text c
# A fresh device joining gets the same notes, undoubled.
make_device d 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e64
ok "get_pairing_material on A" a get_pairing_material
ok "D joins" d join_sync_garden "{\"request\":{\"pairingCode\":\"$CODE\",\"choice\":\"merge\"}}"
expect "D has every note" "$(tree a)" "$(tree d)"

# ---- 2. a note of about 600 KB on A ----
"$PY" - "$WORK/big.batch" <<'PY'
import json, sys
body = "".join("Line %d of a long imported document.\n" % i for i in range(17000))
args = {"request": {"document": {"id": "big", "kind": "note", "title": "Big", "date": None,
        "content": body, "updatedAt": "2025-01-01T00:00:00Z"}}}
open(sys.argv[1], "w").write("save_note " + json.dumps(args) + "\n")
PY
check_that "the large note is over 600 KB" test "$(stat -c %s "$WORK/big.batch")" -gt 600000
"$INVOKE" --app-data "$WORK/a/app" --batch < "$WORK/big.batch" >> "$ANSWERS" 2>> "$STDERR"
check "A saves the large note" $?
save a plan Plan $'First, from A.\n\nSecond, after the large note.\n'
ok "sync_now on A with the large note" a sync_now
expect "the run names the note left out" '[["notes/big.md", "A synchronized note exceeds the 360 KiB bundle limit"]]' \
  "$(q '[[n["path"], n["reason"]] for n in a["status"]["leftOutNotes"]]')"
expect "and has no error" "null" "$(q 'a["status"]["lastError"]')"
status_of a
expect "the status names it" '["notes/big.md"]' "$(q '[n["path"] for n in a["leftOutNotes"]]')"
sync b c
for d in b c; do
  check_that "the small edit reached $d" cmp -s "$WORK/a/garden/notes/plan.md" "$WORK/$d/garden/notes/plan.md"
  check_that "the large note did not reach $d" test ! -e "$WORK/$d/garden/notes/big.md"
done
ok "A trashes the large note" a trash_note '{"request":{"id":"big"}}'
ok "sync_now on A after the trash" a sync_now
expect "nothing is left out" "[]" "$(q 'a["status"].get("leftOutNotes", [])')"
sync b c
for d in b c; do
  check_that "the trash reached $d" grep -qx 'notes/big.md' <(sed -n 's/^- *//p' "$WORK/$d/app/sync/replica-paths.yaml" | tr -d "'\"")
  check_that "no large note on $d" test ! -e "$WORK/$d/garden/notes/big.md"
done
save c only-a "Only A" $'A alone, touched by B, then by C.\n'
sync c a b
expect "A and C agree after the large note" "$(tree c)" "$(tree a)"
expect "B and C agree after the large note" "$(tree c)" "$(tree b)"

# ---- 3. bundles stored again under another id, damaged and as they were ----
save a plan Plan $'First, from A.\n\nSecond, before the damage.\n'
sync a
LAST=$("$PY" -c 'import json,sys; print(max(int(l.split(":",1)[1]) for l in open(sys.argv[1]) if l.startswith("cursor:")))' "$WORK/a/app/sync/config.yaml")
damage() {  # damage KIND CURSOR
  "$PY" - "$RELAY_URL/test/gardens/$GARDEN_ID/bundles/$2/$1" <<'PY'
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=b"", method="POST")).read()
PY
}
damage corrupt-copy "$LAST"
check "the relay stores a damaged copy" $?
damage duplicate "$LAST"
check "the relay stores a copy under another id" $?
save c only-b "Only B" $'B alone, touched by C, after the damage.\n'
for d in a b c; do
  ok "sync_now on $d after the damage" "$d" sync_now
  expect "$d passed over both copies" "2" "$(q 'a["status"].get("skippedBundles")')"
  expect "$d names the last one's reason" '"Sync bundle authentication failed"' \
    "$(q 'a["status"]["lastSkippedBundle"]["reason"]')"
  expect "$d has no error" "null" "$(q 'a["status"]["lastError"]')"
done
sync a b
expect "A and B converge" "$(tree a)" "$(tree b)"
expect "A and C converge" "$(tree a)" "$(tree c)"
status_of b
expect "the status keeps the count" "2" "$(q 'a["skippedBundles"]')"

finish "sync three devices"
