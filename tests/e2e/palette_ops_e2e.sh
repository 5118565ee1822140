#!/usr/bin/env bash
# End-to-end test of the palette's operations in the real application under Xvfb, with real keys
# (xdotool):
#   palette_ops_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# 1. A note opens, a word is selected, Ctrl+L, "bold", Enter: the word is bold, the palette is
#    gone and the editor has the focus; the note file holds the bold word.
# 2. Reading mode switched through the palette; Ctrl+L, the "Unavailable" tab and "undo" show
#    "Switch to Writing mode first", and Enter on that row does nothing.
# Keeps ARTIFACT_DIR/palette-unavailable.png. The page script is palette_ops.js.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool
e2e_start palette-ops

doc=$(python3 -c 'import json; print(json.dumps({"request": {"document": {
    "id": "palette-ops", "kind": "note", "title": "Palette", "date": None,
    "updatedAt": "2024-05-01T10:00:00Z", "content": "make this word strong"}}}))')
"$invoke" --app-data "$app_data" save_note "$doc" > /dev/null

e2e_scenario "$bin" 90 e2e_input_request "$here/page_helpers.js" "$here/palette_ops.js"

e2e_passed workspace-ready note-opened word-selected palette-opened palette-titled bold-row-first \
  bold-row-shows-group-and-hint word-bold editor-has-focus palette-opened-again \
  reading-row-first reading-mode-on palette-opened-in-reading unavailable-tab \
  undo-unavailable-in-reading unavailable-status unavailable-row-does-nothing \
  palette-closed closing-flow-started
e2e_no_failed_check
check_that "screenshot $artifacts/palette-unavailable.png" test -s "$artifacts/palette-unavailable.png"
saved=$("$invoke" --app-data "$app_data" load_note_by_id '{"request":{"id":"palette-ops"}}' 2>&1 || true)
expect_has "the note file holds the bold word" '"content":"make this word **strong**"' "$saved"
finish "palette operations e2e"
