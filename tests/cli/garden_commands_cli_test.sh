#!/usr/bin/env bash
# Daily notes, trash and restore, editor state, page history and Garden destinations through
# tavlo-invoke.
#
#   garden_commands_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: garden_commands_cli_test.sh TAVLO_INVOKE}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-garden-cli-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
APP="$WORK/app"
mkdir -p "$APP"

run() { "$INVOKE" --app-data "$APP" "$@" 2>&1; }
note() {  # id kind body
  printf -- "---\nid: %s\nkind: %s\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n%s" "$1" "$2" "$3"
}

# The Garden is the application-data directory; the first save gives it its marker.
run save_note '{"request":{"document":{"id":"a","kind":"note","title":"A","date":null,"content":"alpha","updatedAt":"2024-01-01T00:00:00Z"}}}' >/dev/null
G="$APP"

# ---- load_note: invalid dates, missing file, legacy location, conflict ----
for d in 2024-02-30 2024-2-5 2024-02-05T00:00; do
  expect "load_note $d" "daily date must be a valid YYYY-MM-DD date" \
    "$(run load_note "{\"request\":{\"date\":\"$d\"}}")"
done
out="$(run load_note '{"request":{"date":"2024-03-01"}}')"
expect_has "new daily" '"id":"2024-03-01","kind":"daily","title":null,"date":"2024-03-01","content":""' "$out"
[[ ! -e "$G/daily/2024-03-01.md" ]]
check "load_note wrote no file" $?
mkdir -p "$G/notes" "$G/daily"
note 2024-03-02 daily "legacy day" > "$G/notes/2024-03-02.md"
expect_has "legacy daily" '"content":"legacy day"' "$(run load_note '{"request":{"date":"2024-03-02"}}')"
note 2024-03-02 daily "new day" > "$G/daily/2024-03-02.md"
expect "conflict" "Conflicting note files: daily/2024-03-02.md and notes/2024-03-02.md. Neither file was changed." \
  "$(run load_note '{"request":{"date":"2024-03-02"}}')"
expect "missing date key" 'invalid args `request` for command `load_note`: missing field `date`' \
  "$(run load_note '{"request":{}}')"

# ---- trash_note / restore_note ----
expect "trash missing" "Only regular note files can be trashed" "$(run trash_note '{"request":{"id":"nope"}}')"
mkdir -p "$G/notes/dir.md"
expect "trash directory" "Only regular note files can be trashed" "$(run trash_note '{"request":{"id":"dir"}}')"
rmdir "$G/notes/dir.md"
before="$(cat "$G/notes/a.md")"
entry="$(run trash_note '{"request":{"id":"a"}}')"
expect_has "trash entry" '"noteId":"a","title":"A","kind":"note"' "$entry"
eid="$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$entry")"
[[ -f "$G/trash/$eid/entry.yaml" && -f "$G/trash/$eid/a.md" && ! -e "$G/notes/a.md" ]]
check "trash layout" $?
expect "trashed bytes" "$before" "$(cat "$G/trash/$eid/a.md")"
expect_has "restore" '"id":"a"' "$(run restore_note "{\"request\":{\"id\":\"$eid\"}}")"
[[ -f "$G/notes/a.md" && ! -e "$G/trash/$eid" ]]
check "restore layout" $?
expect "restored bytes" "$before" "$(cat "$G/notes/a.md")"
# Restore over an existing identity changes nothing.
entry="$(run trash_note '{"request":{"id":"a"}}')"
eid="$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$entry")"
note a note "a newer a" > "$G/notes/a.md"
expect "restore over existing" "A note with this identity already exists. Neither copy was changed." \
  "$(run restore_note "{\"request\":{\"id\":\"$eid\"}}")"
expect "live note untouched" "$(note a note "a newer a")" "$(cat "$G/notes/a.md")"
[[ -f "$G/trash/$eid/a.md" && -f "$G/trash/$eid/entry.yaml" ]]
check "trash entry kept" $?
# A daily note trashed from notes/ comes back in daily/.
note 2024-04-04 daily "d" > "$G/notes/2024-04-04.md"
entry="$(run trash_note '{"request":{"id":"2024-04-04"}}')"
eid="$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$entry")"
run restore_note "{\"request\":{\"id\":\"$eid\"}}" >/dev/null
[[ -f "$G/daily/2024-04-04.md" ]]
check "daily restore location" $?

# ---- versions, shortcut, selections ----
expect "versions" '{"versions":[],"damaged":[]}' "$(run list_note_versions '{"request":{"id":"a"}}')"
expect "summaries" "[]" "$(run list_note_version_summaries '{"request":{"id":"a"}}')"
expect "shortcut" "null" "$(run global_shortcut_unavailable '{}')"
expect "dismiss unknown" "null" "$(run dismiss_garden_destination '{"request":{"selectionId":"x"}}')"
expect "activate expired" "Garden selection expired; choose the folder again" \
  "$(run activate_garden_destination '{"request":{"selectionId":"x","useExisting":false}}')"
expect_has "choose headless" "window" "$(run choose_garden_destination '{}')"

# ---- editor state ----
expect "cursor default" '{"position":null}' "$(run load_cursor '{"request":{"documentId":"d"}}')"
long="$(head -c 4097 /dev/zero | tr '\0' x)"
expect "long identity" "Invalid editor document identity" \
  "$(run save_reading_mode "{\"request\":{\"documentId\":\"$long\",\"reading\":true}}")"
run save_cursor '{"request":{"documentId":"d","position":9007199254740991}}' >/dev/null
expect "cursor 2^53" "Invalid document cursor" \
  "$(run save_cursor '{"request":{"documentId":"d","position":9007199254740992}}')"
expect "cursor kept" '{"position":9007199254740991}' "$(run load_cursor '{"request":{"documentId":"d"}}')"
printf 'cursors:\n  d: 9007199254740992\n' > "$APP/editor-state.yaml"
expect "invalid file" "Invalid editor-state.yaml: Invalid document cursor" \
  "$(run load_reading_mode '{"request":{"documentId":"d"}}')"
rm "$APP/editor-state.yaml"

# ---- page history ----
expect "empty history" '{"visits":[],"lastOpenedFile":null}' "$(run list_page_history '{}')"
[[ ! -e "$APP/page-history.yaml" ]]
check "listing the history writes no file" $?
run record_page_visit '{"request":{"path":"/notes/a"}}' >/dev/null
run record_page_visit '{"request":{"path":"/settings"}}' >/dev/null
expect "revisit" '{"visits":[{"path":"/notes/a"},{"path":"/settings"}],"lastOpenedFile":"/notes/a"}' \
  "$(run record_page_visit '{"request":{"path":"/notes/a"}}')"
expect "bad path" "Invalid page visit path" "$(run record_page_visit '{"request":{"path":"/notes/a/b"}}')"
expect "reopen" '{"visits":[{"path":"/notes/a"}],"lastOpenedFile":"/daily/x"}' \
  "$(run reopen_page_visit '{"request":{"path":"/daily/x","displacedPath":"/settings"}}')"

# ---- activation and location ----
expect_has "location" '"kind":"appData"' "$(run get_garden_location '{}')"

finish "Garden commands CLI"
