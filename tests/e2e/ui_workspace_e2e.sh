#!/usr/bin/env bash
# End-to-end test of the web UI in the real application under Xvfb:
#   ui_workspace_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# Boots to the workspace on a temporary Garden, lists notes made with tavlo-invoke, opens one,
# goes back with the native Back accelerator, then closes the window through the closing flow.
# Keeps ARTIFACT_DIR/workspace.png and prints the boot time (process start to interactive
# workspace, median of 5 runs).
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_start ui-e2e

run_app() {  # run_app NAME MODE [NOTES_JSON]: sets START (ms), report, app_log and app_pid
  local prelude
  prelude=$(e2e_js "prelude-$1" "window.__E2E_MODE__ = '$2'; window.__E2E_NOTES__ = ${3:-[]};")
  START=$(date +%s%3N)
  e2e_start_app "$1" "$bin" 60 "$prelude" "$here/page_helpers.js" "$here/ui_workspace.js"
}

ready_ms() {  # ready_ms REPORT START: boot to interactive workspace in ms
  python3 - "$1" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    if '"name":"workspace-ready"' in line:
        d = json.loads(line.split(' ', 1)[1])['detail']
        if d and d.get('readyAt'):
            print(int(d['readyAt']) - int(sys.argv[2])); break
PY
}

# 1. Boot timing, five runs (the first also creates the Garden of the application data).
times=()
for i in 1 2 3 4 5; do
  run_app "timing$i" timing
  rc=0
  wait "$app_pid" || rc=$?
  expect "timing run $i: application exit status" 0 "$rc"
  [ "$rc" = 0 ] || cat "$app_log"
  t=$(ready_ms "$report" "$START")
  [ -n "$t" ] && times+=("$t")
done
echo "boot to interactive workspace (ms): ${times[*]}"
expect "boot timing: runs that reported ready" 5 "${#times[@]}"
if [ "${#times[@]}" = 5 ]; then
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  echo "boot median: $median ms (target < 800)"
fi

# 2. Notes made headless with tavlo-invoke, when the note commands exist.
notes="[]"
made=()
for n in "weekly-plan:Weekly plan:Ship the workspace frame" "reading-list:Reading list:Local-first papers" \
         "garden-ideas:Garden ideas:Back trail cards"; do
  IFS=: read -r id title text <<<"$n"
  marker="marker-$id"
  doc="{\"document\":{\"id\":\"$id\",\"kind\":\"note\",\"title\":\"$title\",\"date\":null,\"updatedAt\":\"2024-05-01T10:00:00Z\",\"content\":\"$text\\n\\n$marker\\n\"}}"
  if out=$("$invoke" --app-data "$app_data" save_note "{\"request\":$doc}" 2>&1); then
    made+=("{\"id\":\"$id\",\"marker\":\"$marker\"}")
  else
    echo "note: save_note $id: $out"
  fi
done
if [ "${#made[@]}" -gt 0 ]; then notes="[$(IFS=,; echo "${made[*]}")]"; fi
listed=$("$invoke" --app-data "$app_data" list_notes 2>&1 || true)
echo "list_notes: ${listed:0:300}"

# 3. The scenario, with a screenshot of the workspace when the page asks for it.
run_app full full "$notes"
rm -f "$artifacts/workspace.png"
shot=0
for _ in $(seq 300); do
  if [ "$shot" = 0 ] && grep -q '"name":"screenshot-now"' "$report" 2>/dev/null; then
    e2e_screenshot workspace && shot=1
  fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
rc=0
wait "$app_pid" || rc=$?
echo "--- scenario (exit $rc)"; cat "$report"
expect "scenario: application exit status" 0 "$rc"
[ "$rc" = 0 ] || tail -20 "$app_log"
e2e_passed workspace-ready entry-page current-work-shown closing-flow-started
if [ "$notes" != "[]" ]; then
  e2e_passed notes-listed note-opened note-saved typed-in-editor navigated-back new-note-opened \
    new-note-saved
  first=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[0]["id"])' "$notes")
  saved=$("$invoke" --app-data "$app_data" load_note_by_id "{\"request\":{\"id\":\"$first\"}}" 2>&1 || true)
  check_that "the autosave reached the note file" grep -qF 'edited-in-window' <<<"$saved"
  check_that "going back saved the last words first" grep -qF 'typed-before-back' <<<"$saved"
  listed=$("$invoke" --app-data "$app_data" list_notes 2>&1 || true)
  check_that "the new note is in the list" grep -qF '"title":"From the window"' <<<"$listed"
else
  echo "note: the note commands are not registered yet; listing and opening were skipped"
fi
check_that "close held and asked the UI" grep -qF "native close-verdict hold_and_ask_ui" "$report"
check_that "closing flow completed the close" grep -qF "native close-verdict proceed" "$report"
e2e_no_failed_check "scenario: the page reported no failed check"
check_that "screenshot $artifacts/workspace.png" test -s "$artifacts/workspace.png"
finish "workspace e2e"
