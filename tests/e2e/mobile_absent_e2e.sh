#!/usr/bin/env bash
# End-to-end check that the desktop window carries nothing of the mobile build:
#   mobile_absent_e2e.sh TAVLO_BINARY UI_DIST_DIR
# The page (mobile_absent.js) opens a note and the Settings page and finds no writing dock,
# microphone or Dictation section. The shell's e2e hooks log every command the page invoked and
# every asset it fetched: none is a dictation command, and the chunks of the dock, of dictation
# and of the speech models (found in UI_DIST_DIR by their texts) are never requested.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 dist=$2
e2e_start mobile-absent

e2e_scenario "$bin" 90 e2e_input_request "$here/page_helpers.js" "$here/mobile_absent.js"
e2e_passed workspace-ready note-editor-shown no-dock-on-note settings-shown \
  no-dictation-section closing-flow-started
e2e_no_failed_check "scenario: the page reported no failed check"

# The logs are live: the page's own calls and the editor chunk show up in them.
check_that "invoked commands are logged" grep -q '^native invoke list_notes$' "$report"
# A chunk loaded on demand (the note editor's) is logged when the page fetches it.
editor_chunk=$(basename "$(grep -rlF 'tv-reading-mode' "$dist/_app/immutable" | head -1)")
check_that "the editor chunk $editor_chunk was requested" grep -qF "/$editor_chunk" "$report"
dictation_commands='dictation_status|prepare_dictation|start_dictation|stop_dictation|poll_dictation|cancel_dictation|dictation_models|download_dictation_model|select_dictation_model'
expect "no dictation command was invoked" "" \
  "$(grep -E "^native invoke ($dictation_commands)$" "$report" || true)"

# The mobile chunks, by the texts only they hold.
chunks=()
for text in 'Compact writing controls' 'Speak to add phrases to this note' \
            'Dictation returned an invalid model catalogue'; do
  found=$(grep -rlF "$text" "$dist/_app/immutable" || true)
  check_that "the chunk holding \"$text\" is in the build" test -n "$found"
  for f in $found; do chunks+=("$(basename "$f")"); done
done
for chunk in $(printf '%s\n' "${chunks[@]}" | sort -u); do
  expect "chunk $chunk was never requested" "" "$(grep -F "native asset" "$report" | grep -F "/$chunk" || true)"
done
finish "mobile absent e2e"
