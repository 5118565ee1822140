#!/usr/bin/env bash
# End-to-end test of hostile notes in the real window under Xvfb:
#   editor_hostile_e2e.sh TAVLO_BINARY TAVLO_INVOKE
# The notes of tests/fixtures/e2e/hostile carry markup that tries to run script: <script>, event
# handler attributes, javascript: links (Markdown, autolink, HTML, table cell, KaTeX \href),
# markup in wiki-link aliases and front matter, and markup in every note title; one note gets
# pasted HTML with script. Every payload sets window.__pwned and saves a note "pwned-…" through
# the command bridge. The page (editor_hostile.js) opens each note, hovers its links and widgets
# with the real pointer, moves the cursor through its constructs and clicks them (xdotool), and
# checks that the canary stayed unset and that no handler or script address reached the page.
# Here: no "pwned-…" note exists, except the one a control payload saves when the page itself
# runs it at the end (so a payload that ran would have been seen).
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2
fixtures="$here/../fixtures/e2e/hostile"
e2e_need xdotool
e2e_start editor-hostile

# The notes, each saved with tavlo-invoke, and the page script's prelude: the note ids and the
# payload (NAME stands for the payload's name).
python3 - "$fixtures" "$work" <<'PY'
import json, pathlib, re, sys
fixtures, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
payload = ("top.__pwned='NAME';top.__TAVLO_IPC__.invoke('save_note',{request:{document:{"
           "id:'pwned-NAME',kind:'note',title:'pwned',date:null,"
           "updatedAt:'2024-01-01T00:00:00Z',content:'NAME'}}})")
ids = []
for path in sorted(fixtures.glob('hostile-*.md')):
    note_id = path.stem
    fill = lambda text: re.sub(r'\{\{P:([a-z0-9-]+)\}\}', lambda m: payload.replace('NAME', m[1]), text)
    title = fill('<img src=x onerror="{{P:title-%s}}"> %s' % (note_id, note_id))
    document = {'id': note_id, 'kind': 'note', 'title': title, 'date': None,
                'updatedAt': '2024-05-01T10:00:00Z', 'content': fill(path.read_text())}
    (work / f'{note_id}.json').write_text(json.dumps({'request': {'document': document}}))
    ids.append(note_id)
(work / 'prelude.js').write_text(
    f'window.__E2E_NOTES__ = {json.dumps(ids)};\nwindow.__E2E_PAYLOAD__ = {json.dumps(payload)};\n'
    f'window.__E2E_CONTROL__ = function () {{ {payload.replace("NAME", "control")}; }};\n')
PY
for request in "$work"/hostile-*.json; do
  "$invoke" --app-data "$app_data" save_note "$(cat "$request")" > /dev/null
done

e2e_scenario "$bin" 150 e2e_input_request "$work/prelude.js" "$here/page_helpers.js" "$here/editor_hostile.js"

e2e_passed workspace-ready
for note in "$work"/hostile-*.json; do
  id=$(basename "$note" .json)
  e2e_passed "$id: opened" "$id: exercised" "$id: still-open" "$id: canary-unset" "$id: page-clean"
done
e2e_passed titles-listed titles-canary-unset titles-page-clean paste-converted paste-canary-unset \
  paste-page-clean control-ran closing-flow-started
e2e_no_failed_check "scenario: the page reported no failed check"

listed=$("$invoke" --app-data "$app_data" list_notes)
expect "the bridge saved no payload's note, only the control's" '"id":"pwned-control"' \
  "$(grep -o '"id":"pwned-[^"]*"' <<<"$listed" | sort -u | paste -sd ' ')"
expect "no payload's note file, only the control's" "pwned-control.md" \
  "$(cd "$app_data/notes" && ls pwned-* 2>/dev/null | paste -sd ' ')"
pasted=$("$invoke" --app-data "$app_data" load_note_by_id '{"request":{"id":"hostile-paste"}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["content"])')
expect_has "pasted HTML: its text was saved" "pasted-marker" "$pasted"
for bad in "javascript:" "<script" "onerror" "onload" "onmouseover" "top.__pwned"; do
  expect_lacks "pasted HTML: the saved note has no $bad" "$bad" "$pasted"
done
finish "editor hostile e2e"
