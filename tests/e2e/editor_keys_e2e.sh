#!/usr/bin/env bash
# End-to-end test of the note editor in the real application under Xvfb, driven by real X key
# and mouse events (xdotool):
#   editor_keys_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# The page script (editor_keys.js) only reports what the page shows; the runner types, waits for
# the page, then checks the note file and the native answers (tavlo-invoke). Scenes:
#   1. Ctrl+N, a title, text, Ctrl+B, a table and Ctrl+Enter reach the file byte for byte.
#   2. Words typed just before the window's close are saved by the closing flow.
#   3. After a restart the note opens at its remembered cursor, and typing lands there.
#   4. Edit > Undo (the application menu) undoes the last edit, and that is saved.
#   5. A screenshot of the editor: ARTIFACT_DIR/editor.png.
#   6. SIGKILL after "Saved at" loses nothing.
#   7. With the Garden folder moved away, saving fails with the writing protected locally; after
#      SIGKILL and the folder's return, opening the note puts the emergency draft in the file.
#   8. A burst of keys 5 ms apart, typed while autosaves are answered, lands whole and in order.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool Xvfb xwd
e2e_start editor-keys-e2e
# The Garden is a folder of its own, so that it can be moved away while the application runs.
e2e_garden

# ---- the application, its page state and the keys ----

E2E_KEY_DELAY=40
start_app() {  # a new process; sets pid, report, window
  e2e_launch "$here/page_helpers.js" "$here/editor_keys.js"
  await "run $run: the workspace is ready with an editor" 20 's["ready"] and s["editor"]'
  e2e_focus
}

click() {  # click RECT_EXPR: a real click in that element, near its left end, halfway down
  click_on "$1" "r['x'] + min(r['w'] // 2, 40)"
}
focus_text() {  # the title field by a click, then Tab past the pin, close and History buttons
  click 's["titleRect"]'
  keys Tab Tab Tab Tab
  await "$1: the note text has the keyboard focus" 5 's["focus"] == "Note text"'
}
open_from_current_work() {  # Ctrl+K, then a click on the note in the list
  keys ctrl+k
  local item="[i['rect'] for i in s['listed'] if i['key'] == '$id'][0]"
  await "$1: the note is listed in Current work" 10 "any(i['key'] == '$id' for i in s['listed'])"
  # The list fills in as its parts arrive; the click waits until the item stays put.
  settled "$item" 3 || true
  click "$item"
  await "$1: the note opened in the editor" 10 "s['noteId'] == '$id' and s['editor']"
}
close_window() {  # the window's close, the closing flow, and "Close anyway" when sync cannot finish
  e2e_close_app "$1"
  check_that "$1: the window's close was held for the closing flow" \
    grep -qF "native close-verdict hold_and_ask_ui" "$report"
}
crash() {  # SIGKILL, no goodbye
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

# ---- what the disk and the native side hold ----

note_file() { echo "$garden/notes/$id.md"; }
file_holds() {  # file_holds NAME TITLE BODY: the note file is its front matter, a blank line, BODY
  local out
  if out=$(python3 - "$(note_file)" "$id" "$2" "$3" <<'PY'
import re, sys
path, note_id, title, body = sys.argv[1:]
try:
    text = open(path, encoding="utf-8", newline="").read()
except OSError as e:
    sys.exit(str(e))
# YAML quotes an id that would otherwise read as a number.
head = "---\nid: (%s|'%s')\nkind: note\ntitle: %s\nupdated_at: '[^'\n]+'\n---\n\n" % (
    re.escape(note_id), re.escape(note_id), re.escape(title))
if not re.fullmatch(head + re.escape(body), text):
    sys.exit("the file holds: %r\nexpected body: %r" % (text, body))
PY
  ); then assert_pass "$1"; else assert_fail "$1" "$out"; fi
}
native_holds() {  # native_holds NAME TITLE BODY: load_note_by_id answers that title and body
  local answer out
  answer=$("$invoke" --app-data "$app_data" load_note_by_id "{\"request\":{\"id\":\"$id\"}}" 2>&1 || true)
  if out=$(python3 - "$answer" "$2" "$3" <<'PY'
import json, sys
answer, title, body = sys.argv[1:]
try:
    note = json.loads(answer)
except ValueError:
    sys.exit("load_note_by_id answered: " + answer)
if note.get("title") != title or note.get("content") != body:
    sys.exit("load_note_by_id answered title %r, content %r" % (note.get("title"), note.get("content")))
PY
  ); then assert_pass "$1"; else assert_fail "$1" "$out"; fi
}
title="Keys from X"
body='Typed through the X server.
make this **bold**

| Key | Action |
| --- | --- |
| Ctrl+B | bold |

- [x] buy milk'

# ---- 1. a new note typed with real keys ----
start_app
keys ctrl+n
await "1: Ctrl+N opened a new note" 10 \
  're.fullmatch(r"#/notes/[0-9a-f-]{36}", s["hash"]) and s["title"] == "" and s["text"] == "" and s["editor"]'
id=$(page 's["noteId"]')
click 's["titleRect"]'
type_text "$title"
keys Tab Tab Tab Tab
await "1: Tab from the title reaches the note text" 5 's["focus"] == "Note text"'
type_text 'Typed through the X server.'
keys Return
type_text 'make this bold'
keys ctrl+shift+Left ctrl+b End Return Return
type_text '| Key | Action |'
keys Return
type_text '| --- | --- |'
keys Return
type_text '| Ctrl+B | bold |'
keys Return Return
type_text '- buy milk'
keys ctrl+Return ctrl+Return
await "1: the editor holds what was typed (Ctrl+B bolds, Ctrl+Enter checks the task)" 10 \
  "s['title'] == $(js_string "$title") and s['text'] == $(js_string "$body")"
await "1: the status shows \"Saved at\"" 10 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$body")"
file_holds "1: the note file holds the typed text byte for byte" "$title" "$body"
# The native answers are checked with tavlo-invoke once the window is gone (scene 2): while it
# runs, it holds the application folder.

# ---- 2. keys typed just before the window's close ----
# The autosave runs 750 ms after the first change, so the last words are short and the window
# closes as soon as they show. They go at the end of the second line, where the cursor stays
# for scene 3.
keys ctrl+Home Down End
line2_end=$(python3 -c 'import sys; b = sys.argv[1].split("\n"); print(len(b[0]) + 1 + len(b[1]))' "$body")
await "2: the cursor is at the end of the second line" 5 "s['cursor'] == $line2_end"
xdotool type --delay 5 ' now'
body2=${body/'**bold**'/'**bold** now'}
cursor=$((line2_end + 4))
await "2: the last words are in the editor" 5 \
  "s['text'] == $(js_string "$body2") and s['cursor'] == $cursor"
grep -qF 'bold** now' "$(note_file)" &&
  echo "note: the autosave was faster than the close; scene 2 did not test the closing flow alone"
close_window "2"
file_holds "2: the closing flow saved the last words to the file" "$title" "$body2"
native_holds "2: load_note_by_id answers the last words" "$title" "$body2"
expect "2: the cursor was remembered" "{\"position\":$cursor}" \
  "$("$invoke" --app-data "$app_data" load_cursor "{\"request\":{\"documentId\":\"note:$id\"}}" 2>&1 || true)"

# ---- 3. a restart opens the note at its cursor ----
start_app
open_from_current_work "3"
await "3: the note reopened at its remembered cursor" 5 "s['cursor'] == $cursor"
focus_text "3"
type_text '@@'
body3=$(python3 -c 'import sys; t, at = sys.argv[1], int(sys.argv[2]); print(t[:at] + "@@" + t[at:])' "$body2" "$cursor")
await "3: typing lands at the remembered cursor" 5 "s['text'] == $(js_string "$body3")"
await "3: the typing is saved" 10 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$body3")"
file_holds "3: the note file holds the typing at the cursor" "$title" "$body3"

# ---- 4. Edit > Undo ----
# F9 asks the page script to choose Edit > Undo through the shell's hook: the menu bar is hidden.
keys F9
await "4: Edit > Undo undid the last edit" 5 "s['text'] == $(js_string "$body2")"
check_that "4: the undo came from the application menu" grep -qF "native menu-item chosen Edit/Undo" "$report"
await "4: the undone text is saved" 10 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$body2")"
file_holds "4: the note file no longer holds the undone edit" "$title" "$body2"

# ---- 5. a screenshot of the editor ----
e2e_screenshot editor "$window" || true
check_that "5: screenshot $artifacts/editor.png" test -s "$artifacts/editor.png"

# ---- 6. SIGKILL after "Saved at" ----
# Enter after a task continues the list with an open task.
body6="$body2
- [ ] survives a crash"
keys ctrl+End Return
type_text 'survives a crash'
await "6: the status shows \"Saved at\" for the last words" 10 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$body6")"
crash
# tavlo-invoke runs only while no window holds the application folder.
file_holds "6: after SIGKILL the note file holds everything" "$title" "$body6"
native_holds "6: after SIGKILL load_note_by_id answers everything" "$title" "$body6"
start_app
open_from_current_work "6"
await "6: the editor shows everything after the restart" 5 "s['text'] == $(js_string "$body6")"

# ---- 7. the Garden moved away while the note is open ----
focus_text "7"
mv "$garden" "$work/garden-away"
body7="$body6
- [ ] written while the Garden is away"
keys ctrl+End Return
type_text 'written while the Garden is away'
# The session retries after 0.5, 2 and 8 seconds before it shows the alert.
await "7: the save failed with \"Couldn’t save changes.\"" 25 \
  "s['alert'] is not None and s['alert'][0] == 'Couldn’t save changes.' and s['text'] == $(js_string "$body7")"
await "7: the reason ends \"; writing is protected locally\"" 1 \
  "any(p.startswith('Reason: ') and p.endswith('; writing is protected locally') for p in s['alert'])"
drafts=$(find "$app_data/emergency-drafts" -type f 2>/dev/null | wc -l)
expect "7: one emergency draft holds the writing" 1 "$drafts"
crash
mv "$work/garden-away" "$garden"
start_app
open_from_current_work "7"
await "7: the reopened note shows the writing" 10 "s['text'] == $(js_string "$body7")"
file_holds "7: the note file holds the writing kept aside" "$title" "$body7"
expect "7: the emergency-drafts folder is empty" "" "$(ls -A "$app_data/emergency-drafts" 2>&1)"
close_window "7"
native_holds "7: load_note_by_id answers the writing kept aside" "$title" "$body7"

# ---- 8. a burst while autosaves are answered ----
# Long enough for several saves to be answered while its keys wait to go into the text.
start_app
open_from_current_work "8"
# The note, longer by now, opens scrolled to its cursor: the wheel brings its title back in view.
xdotool mousemove --window "$window" 400 300 click --repeat 6 4
settled 's["titleRect"] if s["titleRect"]["y"] + s["titleRect"]["h"] // 2 >= 0 else None' 5 || true
focus_text "8"
burst=$(printf ' the quick brown fox jumps over the lazy dog%.0s' 1 2 3 4 5 6 7)
body8="$body7$burst"
keys ctrl+End
xdotool type --delay 5 -- "$burst"
await "8: a burst 5 ms apart landed whole and in order" 20 "s['text'] == $(js_string "$body8")"
await "8: the burst is saved" 10 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$body8")"
file_holds "8: the note file holds the burst" "$title" "$body8"
close_window "8"

e2e_no_console_errors
finish "editor keys e2e"
