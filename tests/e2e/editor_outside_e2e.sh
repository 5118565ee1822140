#!/usr/bin/env bash
# End-to-end test of notes changed outside Tavlo while they are open in the real window under
# Xvfb, with real focus changes and real typing (xdotool):
#   editor_outside_e2e.sh TAVLO_BINARY TAVLO_INVOKE
# - a clean note whose file another process rewrote shows the new text once the window has the
#   focus back, and the file keeps the new text;
# - typing while the file changes elsewhere, in other lines, also typing on while the autosave
#   merges: every change ends up in the file, with no conflict copy;
# - the same line changed on both sides: a "reconcile-…" note holds both and the original file
#   stays as the other process left it, byte for byte.
# The page script is editor_outside.js; it asks this runner for the outside writes.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2
e2e_need xdotool
e2e_start editor-outside

save_note() {  # save_note ID CONTENT
  local doc
  doc=$(python3 -c 'import json,sys; print(json.dumps({"request": {"document": {
      "id": sys.argv[1], "kind": "note", "title": sys.argv[1], "date": None,
      "updatedAt": "2024-05-01T10:00:00Z", "content": sys.argv[2]}}}))' "$1" "$2")
  "$invoke" --app-data "$app_data" save_note "$doc" > /dev/null
}
save_note outside-clean $'First line stays.\n\nclean-original\n\nLast line stays.\n'
save_note outside-merge $'merge-top-original\n\nA middle paragraph that nobody touches.\n\nmerge-end\n'
save_note outside-clash $'Above the clash.\n\nclash line original\n\nBelow the clash.\n'

# "outside ID OLD NEW": another program replaces the words OLD (spaces written as "_") by NEW in
# the note's file, in place; a copy of the bytes it left is kept as $work/outside-ID.md.
outside_request() {
  if [ "$1" != outside ]; then e2e_input_request "$@"; return; fi
  local file="$app_data/notes/$2.md"
  python3 - "$file" "${3//_/ }" "${4//_/ }" <<'PY'
import sys
path, old, new = sys.argv[1:4]
text = open(path, encoding='utf-8').read()
if text.count(old) != 1:
    sys.exit(f'{path}: {old!r} occurs {text.count(old)} times')
with open(path, 'w', encoding='utf-8') as out:
    out.write(text.replace(old, new))
PY
  cp "$file" "$work/outside-$2.md"
}

e2e_scenario "$bin" 90 outside_request "$here/page_helpers.js" "$here/editor_outside.js"

e2e_passed workspace-ready clean-note-opened clean-note-away outside-change-on-disk \
  editor-unchanged-while-away outside-change-shown-on-focus outside-change-saved \
  merge-note-opened merge-outside-on-disk merge-typed merge-saved merge-both-in-editor \
  merge-reconciled-notice merge-outside-again merge-typed-across-save merge-saved-after \
  merge-all-in-editor clash-note-opened \
  clash-outside-on-disk clash-typed reconcile-note-opened closing-flow-started
e2e_no_failed_check "scenario: the page reported no failed check"

notes="$app_data/notes"
clean=$(cat "$notes/outside-clean.md")
expect_has "clean note: the file keeps the outside text" "rewritten outside" "$clean"
expect_lacks "clean note: the old text did not come back" "clean-original" "$clean"
merged=$(cat "$notes/outside-merge.md")
for words in "merge top from outside" "the other program touched" "typed-in-window" \
             "past-the-autosave" "merge-end"; do
  expect_has "merged note: the file holds \"$words\"" "$words" "$merged"
done
check_that "clashing note: the original file is byte for byte as the other program left it" \
  cmp "$work/outside-outside-clash.md" "$notes/outside-clash.md"
mapfile -t copies < <(find "$notes" -name 'reconcile-*.md')
# One copy in all: the clash's; the merge of other lines needed none.
expect "clashing note: one reconcile note" 1 "${#copies[@]}"
copy=$(cat "${copies[@]}" /dev/null)
expect_has "reconcile note: the window's line" "window-edit" "$copy"
expect_has "reconcile note: the outside line" "clash line from outside" "$copy"
expect_has "reconcile note: points at the original" "[[outside-clash]]" "$copy"
listed=$("$invoke" --app-data "$app_data" list_notes)
expect_has "the reconcile note is listed" '"id":"reconcile-' "$listed"
finish "editor outside e2e"
