#!/usr/bin/env bash
# End-to-end test of the editing history and saved versions in the real application under Xvfb:
#   note_versions_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# Run 1 types two edits (real typing into the editor), waits for "Saved at" after each, and is
# killed with SIGKILL. Run 2, a new process: the note opens with both edits, a real Ctrl+Z undoes
# the last one (the undo history survived the crash), History compares the oldest version with
# the note (screenshot ARTIFACT_DIR/versions-compare.png), restores it, and the window closes
# through the closing flow. The page script is note_versions.js; the runner checks the note
# file and the native answers.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool Xvfb xwd
e2e_start note-versions

id=versions-note
original=$'First paragraph.\n\nSecond paragraph.'
doc=$(python3 -c 'import json,sys; print(json.dumps({"request": {"document": {
    "id": sys.argv[1], "kind": "note", "title": "Versions", "date": None,
    "updatedAt": "2024-05-01T10:00:00Z", "content": sys.argv[2]}}}))' "$id" "$original")
"$invoke" --app-data "$app_data" save_note "$doc" > /dev/null

versions_request() {  # screenshot | the requests of every page script
  case $1 in
    screenshot) e2e_screenshot versions-compare "$(e2e_app_window)" ;;
    *) e2e_input_request "$@" ;;
  esac
}

run_app() {  # run_app N STATUS: the page script with E2E_RUN = N; sets report and rc
  e2e_run "$1" "$2" "$bin" 90 versions_request "$(e2e_js "prelude$1" "const E2E_RUN = $1;")" \
    "$here/page_helpers.js" "$here/note_versions.js"
}

# Run 1 ends by SIGKILL (137).
run_app 1 137
for killed in $(cat "$work/killed" 2>/dev/null || echo none); do
  expect "run 1: the application process $killed is gone" "" "$(ps -o pid= -p "$killed" || true)"
done
e2e_passed workspace-ready note-opened first-edit-saved second-edit-saved
note_file="$app_data/notes/$id.md"
expect_has "run 1: the note file holds the second edit" "Typed second." "$(cat "$note_file")"

# The closing flow ends run 2.
run_app 2 0
e2e_passed workspace-ready note-opened reopened-with-both-edits ctrl-z-undid-the-last-edit \
  undo-saved history-lists-versions newest-version-previewed oldest-version-chosen \
  comparison-shown restored-in-editor restore-saved history-closed-after-restore \
  closing-flow-started
e2e_no_failed_check "the page reported no failed check" "$work"/report-*.txt
check_that "screenshot $artifacts/versions-compare.png" test -s "$artifacts/versions-compare.png"
body=$(python3 -c 'import sys; t = open(sys.argv[1], encoding="utf-8").read(); print(t.split("---\n", 2)[2].lstrip("\n"), end="")' "$note_file")
expect "the note file holds the restored text" "$original" "$body"
versions=$("$invoke" --app-data "$app_data" list_note_version_summaries "{\"request\":{\"id\":\"$id\"}}")
expect_has "the restore is a kept version" '"source":"restored_version"' "$versions"
expect_has "the text before the restore is kept" '"source":"before_restore"' "$versions"
# Nothing changed the file outside the application: no save went through the outside-edit merge,
# which records the editor's and the file's note as unprotected boundary versions.
merged=$(python3 -c 'import json,sys; print(sum(v["boundary"] and not v["protected"] for v in json.loads(sys.argv[1])))' "$versions")
expect "no save merged an outside edit" 0 "$merged"
e2e_no_console_errors
finish "note versions e2e"
