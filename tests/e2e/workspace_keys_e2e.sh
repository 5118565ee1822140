#!/usr/bin/env bash
# End-to-end test of the workspace's keyboard paths in the real application under Xvfb, with real
# X keys (xdotool) and no click to give a field the focus first:
#   workspace_keys_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# The page script (workspace_keys.js) only reports what the page shows. Scenes:
#   1. Ctrl+N puts the caret in the new note's title; typing lands there; Enter moves on to the
#      text, and typing lands there.
#   2. In a task list, Enter after an item opens a new task; Enter on that empty task ends the
#      list (its marker goes). On the task line the first letter is in the text column and drawn:
#      ARTIFACT_DIR/active-task.png.
#   3. A click right of a line's end (in the text column, over the gutters, in the page's margin)
#      puts the caret at that line's end, and a fast burst typed next lands there whole.
#   4. After the window closed and the application started again, the new note is open.
#   5. A dark colour theme colours the palette (Ctrl+L): ARTIFACT_DIR/dark-palette.png. The
#      window keeps the theme's paper for the next start.
#   6. Ctrl+K shows Current work with the keys in it at once: Down and Enter open its second entry.
#   7. Started again, the window shows the dark theme's paper in every frame from the moment it
#      appears until the workspace is ready (tests/support/x_frames.py).
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool Xvfb xwd
e2e_start workspace-keys-e2e
e2e_garden
dark_theme=kanagawa-wave
dark_paper='#1f1f28'

start_app() {  # start_app [THEME]: a new process; sets pid, report, window
  local theme=()
  [ -n "${1:-}" ] && theme=("$(e2e_js "theme$((run + 1))" "window.__E2E_THEME__ = '$1';")")
  e2e_launch "${theme[@]}" "$here/page_helpers.js" "$here/workspace_keys.js"
  # The window as it first appears, before the page has painted (or just after).
  xwd -id "$window" -silent > "$work/early$run.xwd" 2>/dev/null || true
  xdotool windowsize --sync "$window" 1400 900 2>/dev/null || true
  await "run $run: the workspace is ready" 20 's["ready"]'
  e2e_focus
}

# ---- 1. Ctrl+N, the title, Enter, the text ----
start_app "$dark_theme"
keys ctrl+n
await "1: Ctrl+N opened a new note with the caret in its title" 10 \
  're.fullmatch(r"#/notes/[0-9a-f-]{36}", s["hash"]) and s["editor"] and s["focus"] == "Note title"'
id=$(page 's["noteId"]')
type_text 'Keys title'
await "1: typing lands in the title" 5 's["title"] == "Keys title" and s["text"] == ""'
keys Return
await "1: Enter moves the caret to the text" 5 's["focus"] == "Note text"'
type_text 'first line'
await "1: typing lands in the text" 5 's["title"] == "Keys title" and s["text"] == "first line"'

# ---- 2. a task list ended by Enter on its empty item; the task line's first letter ----
keys Return
type_text '- [ ] buy tomatoes'
keys Return
await "2: Enter after a task opens a new task" 5 \
  "s['text'] == $(js_string $'first line\n- [ ] buy tomatoes\n- [ ] ')"
keys Return
await "2: Enter on the empty task ends the list" 5 \
  "s['text'] == $(js_string $'first line\n- [ ] buy tomatoes\n')"
type_text 'after the list'
keys Up
await "2: the cursor is on the task line" 5 's["task"] is not None and s["task"]["letter"] == "b"'
sleep 0.5
e2e_screenshot active-task "$window"
check_that "2: screenshot $artifacts/active-task.png" test -s "$artifacts/active-task.png"
task=$(page 's["task"]')
check_that "2: the task line's first letter is in the text column (not under the gutter)" \
  python3 -c 'import json, sys; t = json.loads(sys.argv[1]); sys.exit(t["rect"]["x"] < t["columnLeft"] - 1)' "$task"
check_that "2: the task line's first letter is drawn (pixels of the letter differ from its line)" \
  python3 "$here/../support/xwd_ink.py" "$work/active-task.xwd" "$task"
await "2: the note is saved" 15 \
  "s['status'].startswith('Saved at ') and s['text'] == $(js_string $'first line\n- [ ] buy tomatoes\nafter the list')"
# ---- 3. a click beside a line puts the caret at that line's end ----
# Each case clicks right of one line's end (in the text column, over the gutters after it, in
# the page's margin beyond them), then types a burst at 5 ms between keys: all of it lands at
# that line's end, none in a box around the editor. The clicked line is never the caret's line
# before. Fields: NAME LINE X, X a Python expression over e (the line's end), c (the text column)
# and m (the workspace's main area).
text=$'first line\n- [ ] buy tomatoes\nafter the list'
burst=' typed right after the click'
while read -r name line x; do
  at=$(page "(lambda e, c, m: '%d %d' % ($x, e['y']))(s['lineEnds'][$line], s['column'], s['main'])")
  xdotool mousemove --window "$window" ${at% *} ${at#* } click 1
  end=$(python3 -c 'import sys; print(len("\n".join(sys.argv[1].split("\n")[:int(sys.argv[2]) + 1])))' "$text" "$line")
  await "3 $name: the caret is at the line's end in the text" 5 \
    "s['cursor'] == $end and s['focus'] == 'Note text'"
  xdotool type --delay 5 -- "$burst"
  text=$(python3 -c 'import sys; t, at = sys.argv[1], int(sys.argv[2]); print(t[:at] + sys.argv[3] + t[at:])' "$text" "$end" "$burst")
  await "3 $name: every key of the burst landed at the line's end" 10 "s['text'] == $(js_string "$text")"
done <<'CASES'
in-the-column         0  (e['x'] + c['x'] + c['w']) // 2
over-the-gutters      2  c['x'] + c['w'] + 40
in-the-page-margin    0  max(c['x'] + c['w'] + 140, (c['x'] + c['w'] + m['x'] + m['w']) // 2)
CASES
await "3: the note is saved" 15 "s['status'].startswith('Saved at ') and s['text'] == $(js_string "$text")"
e2e_close_app "3"

# ---- 4. the new note opens again after a restart ----
# A second note, so that Current work lists two entries in scene 6.
"$invoke" --app-data "$app_data" save_note \
  '{"request":{"document":{"id":"older-note","kind":"note","title":"Older note","content":"older\n","updatedAt":"2020-01-01T00:00:00Z"}}}' > /dev/null
start_app
await "4: after the restart the new note is open" 15 \
  "s['noteId'] == '$id' and s['title'] == 'Keys title' and s['editor']"

# ---- 5. the palette in a dark theme ----
await "5: the dark theme is applied" 5 "s['theme'] == '$dark_theme'"
expect "5: the window keeps the theme's paper for the next start" "$dark_paper" \
  "$(cat "$app_data/window-paper" 2>/dev/null)"
keys ctrl+l
await "5: Ctrl+L opens the palette in the theme's panel colour" 5 \
  "s['palette'] is not None and s['palette']['background'] == 'rgb(22, 22, 29)'"
sleep 0.3
e2e_screenshot dark-palette "$window"
check_that "5: screenshot $artifacts/dark-palette.png" test -s "$artifacts/dark-palette.png"
check_that "5: the palette is dark on screen" \
  python3 "$here/../support/xwd_ink.py" --dark "$work/dark-palette.xwd" "$(page 's["palette"]')"
keys Escape
await "5: Escape closes the palette" 5 "s['palette'] is None"

# ---- 6. Current work takes the keys at once ----
keys ctrl+k
await "6: Ctrl+K shows Current work with two entries in its first column" 10 \
  "s['currentWork'] and len(s['columns']) > 0 and len(s['columns'][0]['keys']) >= 2 and s['focus'] == 'Current work'"
second=$(page 's["columns"][0]["keys"][1]')
keys Down Return
await "6: Down and Enter open the second entry" 10 "s['noteId'] == '$second' and s['editor']"
e2e_close_app "6"

# ---- 7. the theme's paper from the first frame on ----
# Every frame from the moment the window is mapped until the workspace is ready, not one read
# whenever the runner happens to find the window: a light frame lasts about a tenth of a second.
# The first frame is the kept paper itself: what the X server fills the new window with.
rm -f "$work/frames.stop"
python3 "$here/../support/x_frames.py" --name Tavlo --rect 300,200,400,200 --dark \
  --first "$dark_paper" --stop "$work/frames.stop" --timeout 60 > "$work/frames7.txt" 2>&1 &
watcher=$!
e2e_track "$watcher"
start_app
touch "$work/frames.stop"
status=0
wait "$watcher" || status=$?
seen="7: from its first frame ($dark_paper) until the workspace was ready, the window was dark"
if [ "$status" = 0 ]; then
  assert_pass "$seen"
  sed 's/^/     /' "$work/frames7.txt"
else
  assert_fail "$seen" "status $status; the colours it showed:" "$(cat "$work/frames7.txt")"
fi
check_that "7: the window appeared in the theme's paper, not in a light colour" \
  python3 "$here/../support/xwd_ink.py" --dark "$work/early$run.xwd" '{"rect": {"x": 300, "y": 200, "w": 400, "h": 200}}'
e2e_close_app "7"

e2e_no_console_errors
finish "workspace keys e2e"
