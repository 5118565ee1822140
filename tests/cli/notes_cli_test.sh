#!/usr/bin/env bash
# The note commands end to end through tavlo-invoke, on a temporary application-data directory
# that is itself the Garden (no "garden-location.yaml").
#
#   notes_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: notes_cli_test.sh TAVLO_INVOKE}
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-cli-XXXXXX")
APP="$BASE/app"
OUT="$BASE/outside"
mkdir -p "$APP" "$OUT"
trap 'rm -rf "$BASE"' EXIT

ANSWER=""
RC=0

call() {  # call COMMAND [JSON]: sets ANSWER and RC
  ANSWER=$("$INVOKE" --app-data "$APP" "$@")
  RC=$?
}

ok() {  # ok DESCRIPTION COMMAND [JSON]
  local what=$1
  shift
  call "$@"
  [[ $RC -eq 0 ]]
  check "$what: expected an answer, got ($RC) $ANSWER" $?
}

refused() {  # refused DESCRIPTION EXPECTED-TEXT COMMAND [JSON]
  local what=$1 expected=$2
  shift 2
  call "$@"
  expect "$what" "(exit 1) $expected" "(exit $RC) $ANSWER"
}

contains() {  # contains DESCRIPTION NEEDLE: the last answer holds NEEDLE
  expect_has "$1" "$2" "$ANSWER"
}

tree_digest() { (cd "$APP" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

note_json() {  # note_json ID KIND TITLE-JSON DATE-JSON CONTENT
  printf '{"request":{"document":{"id":"%s","kind":"%s","title":%s,"date":%s,"content":"%s","updatedAt":"2025-01-01T00:00:00Z"}}}' \
    "$1" "$2" "$3" "$4" "$5"
}

# ---- a new Garden ----
ok "list in a new Garden" list_notes
expect "new Garden lists nothing" '{"notes":[],"failures":[]}' "$ANSWER"

# ---- save, list, load ----
ok "save a note" save_note "$(note_json idea note '"First"' null 'Hello #Tag [[other]]')"
contains "saved note" '"id":"idea"'
contains "saved note title" '"title":"First"'
expect_lacks "save stamps a new update time" '"updatedAt":"2025-01-01T00:00:00Z"' "$ANSWER"
[[ -f "$APP/notes/idea.md" ]]
check "notes/idea.md written" $?

ok "save a daily note" save_note "$(note_json 2025-03-09 daily null '"2025-03-09"' 'Plan the day')"
contains "saved daily note" '"kind":"daily"'
[[ -f "$APP/daily/2025-03-09.md" ]]
check "daily/2025-03-09.md written" $?

ok "list notes" list_notes
contains "list holds the note" '"id":"idea"'
contains "list holds the daily note" '"id":"2025-03-09"'
contains "summary tags" '"tags":["tag"]'
contains "summary links" '"linkTargets":["other"]'
contains "no failures" '"failures":[]'

ok "load the note" load_note_by_id '{"request":{"id":"idea"}}'
contains "loaded content" '"content":"Hello #Tag [[other]]"'
ok "load the note (array request)" load_note_by_id '{"request":["idea"]}'
contains "loaded by array" '"id":"idea"'
ok "load the daily note" load_note_by_id '{"request":{"id":"2025-03-09"}}'
contains "loaded daily" '"date":"2025-03-09"'

# ---- rename the title ----
ok "rename the title" save_note "$(note_json idea note '"Renamed"' null 'Hello #Tag [[other]]')"
ok "load after rename" load_note_by_id '{"request":{"id":"idea"}}'
contains "renamed title" '"title":"Renamed"'
[[ $(find "$APP/notes" -type f | wc -l) -eq 1 ]]
check "renaming the title writes no second file" $?
ok "rename the daily title" save_note "$(note_json 2025-03-09 daily '"Monday"' '"2025-03-09"' 'Plan')"
ok "list after renames" list_notes
contains "daily title listed" '"title":"Monday"'

# ---- keys other tools wrote survive a save ----
printf -- '---\nid: tooled\nupdated_at: 2025-01-01T00:00:00Z\naliases:\n- kept\n---\n\nold' \
  >"$APP/notes/tooled.md"
ok "save over a file with foreign keys" save_note "$(note_json tooled note null null 'new')"
grep -q -- '- kept' "$APP/notes/tooled.md"
check "foreign front-matter keys kept" $?

# ---- conflicts change nothing ----
conflict='Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file was changed.'
printf -- '---\nkind: daily\n---\n\nlegacy' >"$APP/notes/2025-03-09.md"
before=$(tree_digest)
refused "save with both files" "$conflict" \
  save_note "$(note_json 2025-03-09 daily null '"2025-03-09"' 'x')"
refused "load with both files" "$conflict" load_note_by_id '{"request":{"id":"2025-03-09"}}'
ok "list with both files" list_notes
contains "conflict failure" "{\"path\":\"notes/2025-03-09.md; daily/2025-03-09.md\",\"reason\":\"$conflict\"}"
expect_lacks "conflicting note not listed" '"id":"2025-03-09"' "$ANSWER"
[[ "$(tree_digest)" == "$before" ]]
check "conflicts change nothing" $?
rm "$APP/notes/2025-03-09.md"

kind_change="Cannot change an existing note's kind or create a duplicate identity."
before=$(tree_digest)
refused "regular note over a daily note" "$kind_change" \
  save_note "$(note_json 2025-03-09 note null null 'x')"
printf -- '---\nkind: daily\n---\n\nlegacy' >"$APP/notes/2025-04-01.md"
before=$(tree_digest)
refused "daily note with a legacy file" \
  'A legacy daily file still exists in notes/. Restart to migrate it before saving.' \
  save_note "$(note_json 2025-04-01 daily null '"2025-04-01"' 'x')"
[[ "$(tree_digest)" == "$before" && ! -e "$APP/daily/2025-04-01.md" ]]
check "refused saves change nothing" $?
rm "$APP/notes/2025-04-01.md"

# ---- paths out of the Garden ----
id_message='note id must be a non-empty filename component'
before=$(tree_digest)
refused "load ../x" "$id_message" load_note_by_id '{"request":{"id":"../x"}}'
refused "load an absolute path" "$id_message" load_note_by_id '{"request":{"id":"/etc/passwd"}}'
refused "load a/b" "$id_message" load_note_by_id '{"request":{"id":"a/b"}}'
refused "save ../x" "$id_message" save_note "$(note_json ../x note null null 'x')"
refused "save an absolute path" "$id_message" save_note "$(note_json /tmp/x note null null 'x')"
[[ "$(tree_digest)" == "$before" && ! -e "$BASE/x.md" && ! -e /tmp/x.md ]]
check "refused paths write nothing" $?

printf -- '---\nid: evil\n---\n\nsecret' >"$OUT/evil.md"
ln -s "$OUT/evil.md" "$APP/notes/evil.md"
refused "load through a symbolic link" 'Garden entries must not be symbolic links: notes/evil.md' \
  load_note_by_id '{"request":{"id":"evil"}}'
ok "list with a symbolic link" list_notes
contains "the link is a failure, the rest is listed" \
  '"failures":[{"path":"notes/evil.md","reason":"Garden entries must not be symbolic links: notes/evil.md"}]'
contains "the rest is listed" '"id":"idea"'
refused "save through a symbolic link" 'Garden entries must not be symbolic links: notes/evil.md' \
  save_note "$(note_json evil note null null 'overwritten')"
grep -q secret "$OUT/evil.md"
check "file behind the link untouched" $?
rm "$APP/notes/evil.md"

mv "$APP/daily" "$BASE/daily-real"
ln -s "$OUT" "$APP/daily"
refused "save into a linked folder" \
  'Garden entries must not be symbolic links: daily/2025-05-05.md' \
  save_note "$(note_json 2025-05-05 daily null '"2025-05-05"' 'x')"
[[ ! -e "$OUT/2025-05-05.md" ]]
check "nothing written through a linked folder" $?
rm "$APP/daily"
mv "$BASE/daily-real" "$APP/daily"

touch "$APP/notes/$(printf 'caf\xe9').md"
ok "list with a non-UTF-8 name" list_notes
contains "the name is a failure, lossy-decoded" \
  '"failures":[{"path":"notes/caf�.md","reason":"Garden filename must be UTF-8"}]'
contains "the rest is listed beside it" '"id":"idea"'
rm "$APP/notes/$(printf 'caf\xe9').md"

printf 'caf\xe9' >"$APP/notes/latin.md"
ok "list with a non-UTF-8 note" list_notes
contains "non-UTF-8 failure" '{"path":"notes/latin.md","reason":"Note is not UTF-8: notes/latin.md"}'
refused "load a non-UTF-8 note" 'Note is not UTF-8: notes/latin.md' \
  load_note_by_id '{"request":{"id":"latin"}}'
rm "$APP/notes/latin.md"

# ---- requests that cannot be read ----
call save_note '{"request":{}}'
[[ $RC -eq 1 && "$ANSWER" == 'invalid args `request` for command `save_note`: '* ]]
check "save without a document: ($RC) $ANSWER" $?
refused "update time that is not RFC 3339" 'note update time must be RFC 3339' save_note \
  '{"request":{"document":{"id":"t","kind":"note","content":"","updatedAt":"now"}}}'

# ---- trash, restore and empty the trash ----
trash_id() { grep -o '"id":"[^"]*"' <<<"$ANSWER" | head -1 | cut -d'"' -f4; }
ok "trash the note" trash_note '{"request":{"id":"idea"}}'
contains "trash entry names the note" '"noteId":"idea"'
idea_entry=$(trash_id)
ok "trash the daily note" trash_note '{"request":{"id":"2025-03-09"}}'
daily_entry=$(trash_id)
[[ ! -e "$APP/notes/idea.md" && ! -e "$APP/daily/2025-03-09.md" ]]
check "trashed files left their folders" $?
ok "list after trashing" list_notes
[[ "$ANSWER" != *'"id":"idea"'* && "$ANSWER" != *'"id":"2025-03-09"'* ]]
check "trashed notes not listed: $ANSWER" $?
ok "list the trash" list_trash
contains "trash lists the note" "\"id\":\"$idea_entry\""
contains "trash lists the daily note" "\"id\":\"$daily_entry\""

ok "restore the note" restore_note "{\"request\":{\"id\":\"$idea_entry\"}}"
ok "load the restored note" load_note_by_id '{"request":{"id":"idea"}}'
contains "restored content" '"content":"Hello #Tag [[other]]"'

ok "new daily note of the trashed date" \
  save_note "$(note_json 2025-03-09 daily null '"2025-03-09"' 'Second plan')"
before=$(tree_digest)
refused "restore over an existing note" \
  'A note with this identity already exists. Neither copy was changed.' \
  restore_note "{\"request\":{\"id\":\"$daily_entry\"}}"
[[ "$(tree_digest)" == "$before" ]]
check "refused restore changes nothing" $?

refused "empty without confirmation" 'Emptying Trash requires confirmation' \
  empty_trash "{\"request\":{\"ids\":[\"$daily_entry\"],\"confirmed\":false}}"
refused "empty with a duplicate" 'Duplicate trash entries in confirmation' \
  empty_trash "{\"request\":{\"ids\":[\"$daily_entry\",\"$daily_entry\"],\"confirmed\":true}}"
[[ "$(tree_digest)" == "$before" ]]
check "refused emptying changes nothing" $?
ok "empty the trash" empty_trash "{\"request\":{\"ids\":[\"$daily_entry\"],\"confirmed\":true}}"
expect "one entry deleted" '{"deleted":1}' "$ANSWER"
ok "list the emptied trash" list_trash
contains "trash is empty" '"entries":[]'
ok "load the new daily note" load_note_by_id '{"request":{"id":"2025-03-09"}}'
contains "new daily note untouched" '"content":"Second plan"'

# ---- the temporary files of saves never show ----
ok "final list" list_notes
expect_has "no failures at the end" '"failures":[]' "$ANSWER"
expect "no temporary files left" "" "$(find "$APP/notes" "$APP/daily" -name '.tmp*')"

finish "notes CLI"
