#!/usr/bin/env bash
# End-to-end test of search and repositories in the real application under Xvfb, with real keys
# and pointer (xdotool):
#   search_ui_e2e.sh TAVLO_BINARY TAVLO_INVOKE TINY_MODEL_DIR ARTIFACT_DIR
# Before the window opens, tavlo-invoke saves a note and registers a small repository, indexed
# with the tiny embedding model placed in "models" (the application finds it there too). Then:
# 1. Ctrl+L and a typed word find the note and the repository file; Enter on the file opens its
#    source page read-only at the hit's line, its context column naming the word it was found
#    through.
# 2. Current work lists that search and shows no "Search history unavailable".
# 3. Settings, "Manage repositories…": the repository is "ready"; "Reindex / retry" goes through
#    "pending" (the button disabled meanwhile) back to "ready".
# Keeps ARTIFACT_DIR/search-palette.png, search-source-page.png and repositories-dialog.png.
# The page script is search_ui.js.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 tiny=$3 artifacts=${4:-$(dirname "$1")/../artifacts}
e2e_need xdotool
[ -s "$tiny/model.onnx" ] || { echo "no tiny embedding model in $tiny"; exit 1; }
e2e_start search-ui

# The model the profile names, as search_cli_test.sh places it: nothing is downloaded.
models="$app_data/models/bge-small-en-v1.5-q"
mkdir -p "$models"
cp "$tiny/model.onnx" "$models/model_quantized.onnx"
cp "$tiny/tokenizer.json" "$models/tokenizer.json"

# The repository: a guide long enough for several chunks, the word only far down, and a second
# file without it. The word is in no file name, so the file is found by its text, at a line.
repo="$work/field-repo"
mkdir -p "$repo/docs"
{
  echo "# Field guide"
  for n in $(seq 1 90); do
    echo
    echo "Line $n of the guide describes the pond margin, its reeds and the path around it."
    if [ "$n" = 70 ]; then echo "A patch of quillwort grows in the shallows here."; fi
  done
} > "$repo/docs/guide.md"
printf '# Notes\n\nNothing about plants.\n' > "$repo/README.md"

doc=$(python3 -c 'import json; print(json.dumps({"request": {"document": {
    "id": "search-note", "kind": "note", "title": "Quillwort survey", "date": None,
    "updatedAt": "2024-05-01T10:00:00Z", "content": "Counted quillwort rosettes by the pond."}}}))')
out=$(printf '%s\n' "save_note $doc" \
  "register_repository {\"request\":{\"path\":\"$repo\",\"readOnly\":true}}" |
  "$invoke" --app-data "$app_data" --batch)
repository_id=$(python3 -c 'import json,sys; print(json.loads(sys.stdin.read().splitlines()[1])["id"])' <<<"$out")
# The batch waits for the job it queued: ready before the window opens.
status=$(printf '%s\n' "index_repository {\"request\":{\"repositoryId\":\"$repository_id\"}}" \
  list_index_status | "$invoke" --app-data "$app_data" --batch | tail -1)
expect_has "the repository is indexed before the window opens" '"state":"ready"' "$status"

# The line the application's search will answer for the file: the same query on the same index.
answer=$("$invoke" --app-data "$app_data" search \
  "{\"request\":{\"query\":\"quillwort\",\"limit\":20,\"today\":\"$(date +%F)\"}}")
line=$(python3 -c '
import json, sys
hits = [h for h in json.load(sys.stdin)["hits"] if h["sourceType"] == "repository"]
print(hits[0].get("sourceLine", 0) if hits and hits[0]["path"] == "docs/guide.md" else 0)' <<<"$answer")
check_that "the first repository hit is the guide, past its first line ($line)" test "$line" -gt 1
printf 'const SEARCH_E2E = %s;\n' \
  "{\"repositoryId\":\"$repository_id\",\"path\":\"docs/guide.md\",\"line\":$line}" > "$work/expected.js"

e2e_scenario "$bin" 150 e2e_input_request "$here/page_helpers.js" "$work/expected.js" "$here/search_ui.js"

e2e_passed workspace-ready repository-ready-at-start context-open palette-opened note-found file-found \
  file-row-selected source-page-opened source-page-read-only source-page-at-line \
  found-through-search query-recorded current-work-search-listed \
  current-work-no-history-warning settings-lists-repository dialog-opened \
  dialog-shows-ready reindex-pending reindex-disabled-while-pending reindex-ready-again \
  dialog-closed closing-flow-started
e2e_no_failed_check
for shot in search-palette search-source-page repositories-dialog; do
  check_that "screenshot $artifacts/$shot.png" test -s "$artifacts/$shot.png"
done
# What the window recorded went through the real commands.
recent=$("$invoke" --app-data "$app_data" list_recent_searches 2>&1 || true)
expect_has "the query is in the recent searches" '"query":"quillwort"' "$recent"
documents=$("$invoke" --app-data "$app_data" list_search_documents 2>&1 || true)
expect_has "the opened file is a search document" '"path":"docs/guide.md"' "$documents"
finish "search and repositories e2e"
