#!/usr/bin/env bash
# Everyday use of sync through the test relay on 127.0.0.1, with tavlo-invoke only, in the three
# ways that once lost or garbled a note:
#   1. a note re-created under the id of a note in the Trash survives the next sync;
#   2. today's daily note made on two devices before they sync ends as one note with one front
#      matter on each device, each text whole in the note or in a kept copy;
#   3. a restore on one device racing an edit on another keeps both texts whole, never a mix.
# Each device has an application-data folder and a Garden of its own under one temporary folder.
#
#   sync_everyday_test.sh path/to/tavlo-invoke path/to/tavlo-test-relay
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: sync_everyday_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
RELAY_BIN=${2:?usage: sync_everyday_test.sh TAVLO_INVOKE TAVLO_TEST_RELAY}
source "$(dirname "$0")/../support/sync_devices.sh"
sync_devices_begin sync-everyday

save() {  # save DEVICE ID KIND DATE-JSON TITLE CONTENT
  ok "$1 saves $2" "$1" save_note "$("$PY" -c '
import json, sys
_, i, kind, date, title, content = sys.argv
print(json.dumps({"request": {"document": {"id": i, "kind": kind, "title": title or None,
      "date": json.loads(date), "content": content, "updatedAt": "2025-01-01T00:00:00Z"}}}))' \
    "$2" "$3" "$4" "$5" "$6")"
}
sync() {  # sync DEVICE...: sync_now on each, in turn
  local d
  for d in "$@"; do ok "sync_now on $d" "$d" sync_now; done
}
trash() {  # trash DEVICE ID: sets ENTRY to the Trash entry's id
  ok "$1 trashes $2" "$1" trash_note "{\"request\":{\"id\":\"$2\"}}"
  ENTRY=$(grep -o '"id":"[^"]*"' <<<"$ANSWER" | head -1 | cut -d'"' -f4)
}
connect() {  # connect OWNER JOINER...: OWNER creates the sync Garden, the others join with merge
  local owner=$1 code d
  shift
  ok "$owner creates the sync Garden" "$owner" create_sync_garden \
    "{\"request\":{\"relayUrl\":\"$RELAY_URL\",\"creationToken\":\"$TOKEN\"}}"
  code=$(qt 'a["pairingCode"]')
  for d in "$@"; do
    ok "$d joins" "$d" join_sync_garden "{\"request\":{\"pairingCode\":\"$code\",\"choice\":\"merge\"}}"
  done
}
# Every note file of a Garden has one front matter, and the text TEXT appears whole in a note
# file of the Garden or in one of its kept copies and versions.
one_front_matter() {  # one_front_matter GARDEN
  "$PY" - "$1" <<'PY'
import os, sys
bad = []
for folder in ("notes", "daily"):
    d = os.path.join(sys.argv[1], folder)
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        text = open(os.path.join(d, name), encoding="utf-8").read()
        if not text.startswith("---\n") or text.count("\n---\n") != 1 or text.count("\nid: ") != 1:
            bad.append(name)
print(" ".join(bad))
PY
}
kept_whole() {  # kept_whole DEVICE ID TEXT: TEXT occurs in a note, a kept copy or a version of ID
  call "$1" list_note_versions "{\"request\":{\"id\":\"$2\"}}"
  "$PY" - "$WORK/$1/garden" "$3" "$ANSWER" <<'PY'
import json, os, sys
root, want, answer = sys.argv[1:4]
try:
    if any(want in v["content"] for v in json.loads(answer)["versions"]):
        sys.exit(0)
except (ValueError, KeyError, TypeError):
    pass
for folder in ("notes", "daily", "versions/originals"):
    for base, _, names in os.walk(os.path.join(root, folder)):
        for name in names:
            try:
                if want in open(os.path.join(base, name), encoding="utf-8").read():
                    sys.exit(0)
            except (UnicodeDecodeError, OSError):
                pass
sys.exit(1)
PY
}
body_of() {  # body_of FILE: the note body after its front matter
  "$PY" -c 'import sys; print(open(sys.argv[1]).read().split("\n---\n", 1)[1], end="")' "$1"
}

# ---- 1. one device: a note re-created with the id of a note in the Trash ----
make_device solo 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e71
GS="$WORK/solo/garden"
save solo shopping note null Shopping $'Milk.\n'
save solo 2025-06-01 daily '"2025-06-01"' "" $'First plan of the day.\n'
connect solo
trash solo shopping
trash solo 2025-06-01
sync solo
save solo shopping note null Shopping $'Bread and eggs.\n'
save solo 2025-06-01 daily '"2025-06-01"' "" $'The day, opened again.\n'
sync solo
check_that "the re-created note is on disk after the sync" test -f "$GS/notes/shopping.md"
check_that "the re-opened daily note is on disk after the sync" test -f "$GS/daily/2025-06-01.md"
expect_has "the re-created note keeps its new text" "Bread and eggs." "$(cat "$GS/notes/shopping.md" 2>/dev/null)"
sync solo
check_that "a second sync keeps the re-created note" test -f "$GS/notes/shopping.md"
ok "list the Trash" solo list_trash
expect_has "the trashed note is still in the Trash" '"noteId":"shopping"' "$ANSWER"

# ---- three devices on one sync Garden ----
make_device a 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e72
make_device b 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e73
make_device c 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e74
# The relay of fault 1's device stays; these three start a sync Garden of their own.
save a shared note null Shared $'common text\n'
connect a b c
sync a b c

# ---- 2. today's daily note made on A and on B before either syncs ----
DAY_A=$'Morning on A: water the plants.\n'
DAY_B=$'Morning on B: call the bank.\n'
save a 2025-06-02 daily '"2025-06-02"' "" "$DAY_A"
save b 2025-06-02 daily '"2025-06-02"' "" "$DAY_B"
sync a b c a b c
for d in a b c; do
  G="$WORK/$d/garden"
  expect "$d holds one note for the day" "2025-06-02.md" "$(ls "$G/daily" | grep 2025-06-02)"
  expect "$d's notes each have one front matter" "" "$(one_front_matter "$G")"
done
for d in a b; do
  check_that "$d keeps A's daily text whole" kept_whole "$d" 2025-06-02 "$DAY_A"
  check_that "$d keeps B's daily text whole" kept_whole "$d" 2025-06-02 "$DAY_B"
done
check_that "A and B hold the same daily note" cmp -s "$WORK/a/garden/daily/2025-06-02.md" "$WORK/b/garden/daily/2025-06-02.md"
check_that "A and C hold the same daily note" cmp -s "$WORK/a/garden/daily/2025-06-02.md" "$WORK/c/garden/daily/2025-06-02.md"

# The same text on both devices stays as it is.
SAME=$'Both devices wrote this.\n'
save a 2025-06-03 daily '"2025-06-03"' "" "$SAME"
save b 2025-06-03 daily '"2025-06-03"' "" "$SAME"
sync a b c a b c
for d in a b c; do
  expect "$d holds the equal daily text once" "$SAME" "$(body_of "$WORK/$d/garden/daily/2025-06-03.md" 2>/dev/null | sed '/^$/d')"$'\n'
done

# ---- 3. A trashes "shared" and syncs; B edits it unsynced; A restores ----
EDIT_B=$'edit on B while trashed on A\n'
trash a shared
sync a
save b shared note null Shared "$EDIT_B"
ok "a restores shared" a restore_note "{\"request\":{\"id\":\"$ENTRY\"}}"
sync a b a b c
for d in a b c; do
  G="$WORK/$d/garden"
  check_that "$d holds the shared note" test -f "$G/notes/shared.md"
  expect "$d's notes each have one front matter" "" "$(one_front_matter "$G")"
  # The body is one text as a person wrote it, never a mix of the two.
  body=$(body_of "$G/notes/shared.md" 2>/dev/null | sed '/^$/d')
  [[ "$body" == "edit on B while trashed on A" || "$body" == "common text" ]]
  check "$d's shared note holds one whole text, not [$body]" $?
done
check_that "B's edit is whole on B" kept_whole b shared "$EDIT_B"
check_that "the restored text is whole on A" kept_whole a shared $'common text\n'
for d in b c; do
  check_that "$d agrees with A" cmp -s "$WORK/a/garden/notes/shared.md" "$WORK/$d/garden/notes/shared.md"
done

finish "sync everyday"
