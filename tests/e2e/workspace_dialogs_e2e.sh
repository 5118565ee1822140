#!/usr/bin/env bash
# End-to-end test of the workspace's dialogs and of Ctrl+T in the real application under Xvfb,
# with real X keys and clicks (xdotool):
#   workspace_dialogs_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# The page script (workspace_dialogs.js) only reports what the page shows. Scenes:
#   1. Right after start, Ctrl+T opens today's daily note with the caret in its text: what is
#      typed next lands there.
#   2. From Current work (no editor shown), Ctrl+T again: typing goes on at the end of the text.
#   3. The History dialog takes the focus; Escape closes it and the focus is back on "History".
#      A press on its backdrop keeps the keys in it: Ctrl+N and Ctrl+L do nothing behind it and
#      Escape still closes it. Another note opening (Ctrl+Shift+T) closes it.
#   4. The Repositories dialog (Settings → "Manage repositories…") takes the focus; Escape closes
#      it; Ctrl+N does nothing behind it.
#   5. The Back trail stands beside the open context column, not over it:
#      ARTIFACT_DIR/trail-beside-context.png.
#   6. Leaving a note only looked at writes the page history and nothing of the note.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool Xvfb xwd
e2e_start workspace-dialogs-e2e
e2e_garden

# Two notes; "alpha" saved twice, so History has a version that differs from its text. The last
# page visited is "alpha", which the window opens at start.
save() {  # save ID TITLE CONTENT
  "$invoke" --app-data "$app_data" save_note \
    "{\"request\":{\"document\":{\"id\":\"$1\",\"kind\":\"note\",\"title\":\"$2\",\"content\":\"$3\",\"updatedAt\":\"2024-01-01T00:00:00Z\"}}}" > /dev/null
}
save beta 'Beta note' 'beta text\n'
save alpha 'Alpha note' 'alpha first\n'
save alpha 'Alpha note' 'alpha second\n'
for path in /notes/beta /notes/alpha; do
  "$invoke" --app-data "$app_data" record_page_visit "{\"request\":{\"path\":\"$path\"}}" > /dev/null
done
today=$(date +%Y-%m-%d)

e2e_launch "$here/page_helpers.js" "$here/workspace_dialogs.js"
xdotool windowsize --sync "$window" 1400 900 2>/dev/null || true

await "the workspace is ready with the last visited note open" 20 \
  's["ready"] and s["noteId"] == "alpha" and s["editor"]'
e2e_focus

# ---- 1. Ctrl+T right after start: typing lands in today's note ----
keys ctrl+t
await "1: Ctrl+T opens today's daily note" 10 "s['hash'] == '#/daily/$today'"
type_text 'typed into today'
await "1: what is typed next lands in its text" 10 \
  "s['text'] == 'typed into today' and s['focus'] == 'Note text'"

# ---- 2. Ctrl+T from Current work, where no editor is shown ----
keys ctrl+k
await "2: Ctrl+K shows Current work" 10 "s['page'] == 'home' and s['noteId'] is None"
keys ctrl+t
await "2: Ctrl+T opens today's daily note again" 10 "s['hash'] == '#/daily/$today' and s['editor']"
type_text ' and again'
await "2: typing goes on at the end of its text" 10 \
  "s['text'] == 'typed into today and again' and s['focus'] == 'Note text'"

# ---- 3. the History dialog ----
keys ctrl+l
await "3: Ctrl+L opens the palette" 5 's["palette"]'
type_text 'Alpha note'
await "3: the palette's first hit is note alpha" 10 's["paletteRow"] == "Alpha note"'
keys Return
await "3: the palette opens note alpha" 10 's["noteId"] == "alpha" and s["editor"] and not s["palette"]'
click_on 's["historyButton"]'
await "3: History opens with the focus in it and a version to restore" 10 \
  's["history"] is not None and s["history"]["restore"] and s["focus"] == "history dialog"'
keys Escape
await "3: Escape closes History and the focus is back on its button" 5 \
  's["history"] is None and s["focus"] == "History"'

click_on 's["historyButton"]'
await "3: History opens again" 10 's["history"] is not None and s["history"]["restore"]'
# A press on the backdrop, beside the dialog: the focus stays in the dialog.
xdotool mousemove --window "$window" 4 450 click 1
await "3: a press on the backdrop leaves the focus in History" 5 \
  's["history"] is not None and s["focus"] == "history dialog"'
keys ctrl+n ctrl+l
still "3: Ctrl+N and Ctrl+L do nothing behind History" 1 \
  's["noteId"] == "alpha" and s["history"] is not None and not s["palette"]'
keys Escape
await "3: Escape closes History after the press on its backdrop" 5 's["history"] is None'

click_on 's["historyButton"]'
await "3: History of alpha is open with its Restore button" 10 \
  's["history"] is not None and s["history"]["note"] == "alpha" and s["history"]["restore"]'
keys ctrl+shift+t
await "3: another note opening (Ctrl+Shift+T) closes alpha's History" 10 \
  "s['hash'] == '#/daily/$today' and s['history'] is None"
keys ctrl+w
await "3: back on alpha (Ctrl+W), its History stays closed" 10 \
  's["noteId"] == "alpha" and s["editor"] and s["history"] is None'

# ---- 4. the Repositories dialog ----
keys ctrl+comma
await "4: Ctrl+, opens Settings" 10 's["page"] == "settings" and s["manageButton"] is not None'
# "Manage repositories…" is far down the page: the wheel brings it into the window.
xdotool mousemove --window "$window" 700 500
for _ in $(seq 60); do
  [ "$(page 'int(s["manageButton"]["y"] + s["manageButton"]["h"] < 880)')" = 1 ] && break
  xdotool click 5
  sleep 0.05
done
await "4: the wheel scrolled to \"Manage repositories…\"" 5 \
  's["manageButton"] is not None and 44 < s["manageButton"]["y"] < 880 - s["manageButton"]["h"]'
click_on 's["manageButton"]'
await "4: the Repositories dialog opens with the focus in it" 10 \
  's["repositories"] and s["focus"] == "repositories dialog"'
keys Escape
await "4: Escape closes it and the focus is back on its button" 5 \
  's["repositories"] is False and s["focus"] == "Manage repositories…"'
click_on 's["manageButton"]'
await "4: the Repositories dialog opens again" 10 's["repositories"]'
keys ctrl+n
still "4: Ctrl+N does nothing behind the Repositories dialog" 1 \
  's["page"] == "settings" and s["repositories"] and s["noteId"] is None'
keys Escape
await "4: Escape closes it again" 5 's["repositories"] is False and s["page"] == "settings"'

# ---- 5. the Back trail beside the context column ----
keys ctrl+w
await "5: Ctrl+W goes back to a note with the Back trail shown" 10 \
  's["editor"] and s["trailCards"] > 0 and s["trail"] is not None'
keys ctrl+shift+b
await "5: Ctrl+Shift+B opens the context column" 5 's["context"] is not None'
await "5: the Back trail stands left of the context column" 5 \
  's["trail"]["x"] + s["trail"]["w"] <= s["context"]["x"]'
settled '[s["trail"], s["context"]]' 5 || true
e2e_screenshot trail-beside-context "$window"
check_that "5: screenshot $artifacts/trail-beside-context.png" test -s "$artifacts/trail-beside-context.png"
keys ctrl+shift+b
await "5: closed again, the Back trail is back at the window's edge" 5 \
  's["context"] is None and s["trail"]["x"] + s["trail"]["w"] >= 1400 - 20'

# ---- 6. a page change writes the page history, not the note only looked at ----
# Files as names with inode and change time: a durable write replaces the file (a new inode).
files_of() { find "$@" -type f -printf '%p %i %C@\n' 2>/dev/null | sort; }
await "6: alpha is open, unchanged since it opened" 5 's["noteId"] == "alpha" and s["editor"]'
note_files=$(files_of "$garden/editing-history" "$garden/versions" "$app_data/emergency-drafts")
visits_before=$(files_of "$app_data/page-history.yaml")
keys ctrl+shift+t
await "6: Ctrl+Shift+T opens another page" 10 's["noteId"] != "alpha"'
visits_written() { test "$visits_before" != "$(files_of "$app_data/page-history.yaml")"; }
for _ in $(seq 100); do visits_written && break; sleep 0.1; done
check_that "6: the page history was written" visits_written
# A second beside it for a write of the note that should not come.
sleep 1
expect "6: the note left behind was not written (draft, editing history, versions)" \
  "$note_files" "$(files_of "$garden/editing-history" "$garden/versions" "$app_data/emergency-drafts")"

errors=$(grep -h '"name":"console-error"' "$report" || true)
expect "the page logged no errors" "" "$errors"
e2e_close_window "$window"
finish "workspace dialogs e2e"
