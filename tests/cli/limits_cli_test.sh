#!/usr/bin/env bash
# Limits and damaged files through tavlo-invoke, one row each: a note too large to read back, a
# damaged newest version, a second program on the same folder, an edited web text that cannot
# be read, what killed saves leave behind, an id that cannot be a file name, and the page-title
# fetch of the headless runner. Each row builds its case from a clean folder of its own, then
# checks the answer and the files.
#
#   limits_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: limits_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-limits-cli-XXXXXX")
HOLDER=""
trap '[[ -n "$HOLDER" ]] && kill "$HOLDER" 2>/dev/null; rm -rf "$BASE"' EXIT
PY=python3
[[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3

APP="" G=""
fresh() {  # fresh NAME: a new application folder $APP whose Garden $G is beside it
  APP="$BASE/$1/app"
  G="$BASE/$1/garden"
  mkdir -p "$APP" "$G/.tavlo"
  printf 'version: 1\nid: 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51\n' > "$G/.tavlo/garden.yaml"
  printf 'version: 2\nkind: filesystem\npath: %s\n' "$G" > "$APP/garden-location.yaml"
}
ANSWER="" RC=0
call() {  # call COMMAND [JSON]: sets ANSWER and RC
  ANSWER=$("$INVOKE" --app-data "$APP" "$@" 2>&1)
  RC=$?
}
batch() {  # batch < LINES: sets ANSWER (one line per call) and RC (not in a pipeline's subshell)
  ANSWER=$("$INVOKE" --app-data "$APP" --batch 2>&1)
  RC=$?
}
note_request() {  # note_request ID BYTES [editor]: a save of a note of BYTES bytes, one line
  "$PY" - "$@" <<'PY'
import json, sys
note_id, size, how = sys.argv[1], int(sys.argv[2]), (sys.argv[3] if len(sys.argv) > 3 else "")
content = ("word " * (size // 5 + 1))[:size]
note = {"id": note_id, "kind": "note", "title": "T", "date": None, "content": content,
        "updatedAt": "2025-01-01T00:00:00Z"}
if how == "editor":
    history = {"codec": "codemirror-history-v1", "state": {"doc": content}, "recordedAt": 1,
               "replacesInvalid": False}
    print(json.dumps({"request": {"document": note, "baseMarkdown": None,
                                  "expected": {"signature": None}, "editingHistory": history}}))
else:
    print(json.dumps({"request": {"document": note}}))
PY
}
files_under() { (cd "$1" && find . -type f | sort | tr '\n' ' '); }
aged() { touch -d '2 hours ago' "$@"; }

# ---- 1. a note too large to read back is never written ----
fresh large
LIMIT_TEXT="Note too large to save: notes/huge.md would exceed the 16 MiB limit for note files"
batch < <(
  echo "save_note $(note_request huge $((17 * 1024 * 1024)))"
  echo "save_editing_note $(note_request huge $((17 * 1024 * 1024)) editor)"
  echo "save_note $(note_request huge 100)"
  echo 'load_note_by_id {"request":{"id":"huge"}}'
)
expect "1: save_note of 17 MiB refused, naming the limit" "error: $LIMIT_TEXT" \
  "$(sed -n 1p <<<"$ANSWER")"
expect "1: save_editing_note of 17 MiB refused before its draft" "error: $LIMIT_TEXT" \
  "$(sed -n 2p <<<"$ANSWER")"
expect_lacks "1: a small text then saves" "error" "$(sed -n 3p <<<"$ANSWER")"
expect_has "1: and loads" '"content":"word word word word word word word word word word word word word word word word word word word word "' \
  "$(sed -n 4p <<<"$ANSWER")"
expect "1: no draft, no history, no large file" \
  "./.tavlo/garden.yaml ./notes/huge.md " "$(files_under "$G")$(files_under "$APP" | grep -o 'emergency-drafts[^ ]*')"

# ---- 3. a damaged newest version is set aside; recording and listing go on ----
fresh versions
OPEN='{"request":{"id":"plan"}}'
batch < <(
  echo "save_note $(note_request plan 40)"
  echo "open_editing_note $OPEN"
)
# An editor save makes two versions (the file as found, then the new text); the newest is then
# damaged by hand.
OPENED=$(sed -n 2p <<<"$ANSWER")
editor_save() {  # editor_save OPENED CONTENT: a save_editing_note request line
  "$PY" - "$1" "$2" <<'PY'
import json, sys
note = json.loads(sys.argv[1])
base, sig = note.pop("baseMarkdown"), note.pop("fileVersion")["signature"]
for k in ("editingHistory", "notice"):
    note.pop(k, None)
note["content"] = sys.argv[2]
print(json.dumps({"request": {"document": note, "baseMarkdown": base, "expected": {"signature": sig},
                              "editingHistory": None}}))
PY
}
call save_editing_note "$(editor_save "$OPENED" 'second text')"
VDIR=$(ls -d "$G"/versions/*/ | grep -v originals | head -1)
NEWEST=$("$PY" -c 'import sys,re; print(re.findall(r"revision: \x27?(\w+)", open(sys.argv[1]).read())[-1])' \
  "$VDIR/manifest.yaml")
printf 'garbage' >> "$VDIR/$NEWEST.vimo"
call open_editing_note "$OPEN"
call save_editing_note "$(editor_save "$ANSWER" 'third text')"
expect "3: the save after the damage answers" 0 "$RC"
expect_lacks "3: and records its version" "could not be recorded" "$ANSWER"
call list_note_versions "$OPEN"
expect "3: list_note_versions lists the readable versions" "third text|word word word word word word word word " \
  "$("$PY" -c 'import json,sys; print("|".join(v["content"] for v in json.loads(sys.argv[1])["versions"]))' "$ANSWER" 2>&1)"
KEPT=$(ls "$VDIR"/"$NEWEST".invalid-*.vimo 2>/dev/null | head -1)
check_that "3: the damaged file is kept aside under its preserved name" test -f "$KEPT"
expect "3: and list_note_versions names it" "Damaged version kept aside: versions/$(basename "$VDIR")/$(basename "$KEPT")" \
  "$("$PY" -c 'import json,sys; print("|".join(json.loads(sys.argv[1])["damaged"]))' "$ANSWER" 2>&1)"
expect_lacks "3: and no longer listed" "$NEWEST" "$(cat "$VDIR/manifest.yaml")"

# ---- 4. a second program on the same folder waits, then stops with a clear message ----
fresh lock
# A first program: one process holding the folder's lock.
"$PY" -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
time.sleep(60)' "$APP" &
HOLDER=$!
sleep 0.3
START=$(date +%s)
call list_notes
WAITED=$(($(date +%s) - START))
expect "4: the second program is refused, naming the folder" \
  "(exit 2) tavlo-invoke: Another Tavlo program is using the application data folder $APP. Close it and try again." \
  "(exit $RC) $ANSWER"
check_that "4: after waiting a short while (${WAITED}s)" test "$WAITED" -ge 4 -a "$WAITED" -le 20
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
HOLDER=""
call list_notes
expect "4: once the first is gone the second runs" '(exit 0) {"notes":[],"failures":[]}' "(exit $RC) $ANSWER"

# ---- 5. an edited web text that cannot be read is reported and kept ----
fresh web
call record_web_visit '{"request":{"url":"https://example.com/page","title":"Page"}}'
PAGE=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$ANSWER")
view_version() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["version"])' "$ANSWER"; }
call open_web_page "{\"request\":{\"id\":\"$PAGE\"}}"
call save_web_text "{\"request\":{\"id\":\"$PAGE\",\"content\":\"my edit\",\"expectedVersion\":\"$(view_version)\"}}"
printf '\xff' >> "$G/web/index/$PAGE.md"
DAMAGED=$(cat "$G/web/index/$PAGE.md")
call open_web_page "{\"request\":{\"id\":\"$PAGE\"}}"
expect_has "5: open_web_page reports the unreadable edited text" \
  "\"notice\":\"The edited text of this page cannot be read and was left untouched: web/index/$PAGE.md: invalid utf-8 sequence" \
  "$ANSWER"
call save_web_text "{\"request\":{\"id\":\"$PAGE\",\"content\":\"new edit\",\"expectedVersion\":\"$(view_version)\"}}"
expect "5: a save then answers" 0 "$RC"
KEPT=$(grep -l 'my edit' "$G"/versions/originals/*.md 2>/dev/null | head -1)
check_that "5: the unreadable edit was kept in versions/originals first" test -n "$KEPT"
[[ -n "$KEPT" ]] && expect "5: byte for byte" "$DAMAGED" "$(cat "$KEPT")"

# ---- 7. leftovers of killed saves are removed at start-up ----
fresh leftovers
call save_editing_note "$(note_request plan 40 editor)"
VDIR=$(ls -d "$G"/versions/*/ | grep -v originals | head -1)
PAGEDIR="$G/web/save/$(printf 'a%.0s' $(seq 64))"
mkdir -p "$G/web/history" "$G/web/index" "$PAGEDIR"
for dir in "$VDIR" "$G/web/history" "$G/web/index" "$PAGEDIR"; do
  printf x > "$dir/.tmpAbC123"
  aged "$dir/.tmpAbC123"
done
UNLISTED="$VDIR/$(printf 'b%.0s' $(seq 64)).vimo"
printf x > "$UNLISTED"
aged "$UNLISTED"
printf x > "$G/web/index/.tmpNew123"
call list_notes
expect "7: the start-up sweep removed the old temporary files in versions and web" "" \
  "$(find "$G" -name '.tmpAbC123')"
check_that "7: and the version file no manifest lists" test ! -e "$UNLISTED"
check_that "7: a fresh temporary file stays" test -e "$G/web/index/.tmpNew123"
call list_note_versions '{"request":{"id":"plan"}}'
expect_has "7: the listed versions stay" '"content":"word word' "$ANSWER"

# ---- 8. an id that cannot be a file name is refused before anything is written ----
fresh ids
LONG_ID=$(printf 'n%.0s' $(seq 300))
call save_editing_note "$(note_request "$LONG_ID" 10 editor)"
expect "8: a 300-byte id is refused" "(exit 1) note id must be a non-empty filename component" \
  "(exit $RC) $ANSWER"
expect "8: no emergency draft was written" "" "$(find "$APP" -path '*emergency-drafts*' -type f)"
call save_note "{\"request\":{\"document\":{\"id\":\"x\",\"kind\":\"$(printf 'k%.0s' $(seq 5000))\"}}}"
expect "8: an error repeating input cuts it to 200 characters" 200 \
  "$("$PY" -c 'import re,sys; print(len(re.search(r"unknown variant `(k*)", sys.argv[1]).group(1)))' "$ANSWER")"

# ---- 10. the headless runner fetches page titles as the window does ----
fresh titles
call read_link_title_page '{"request":{"url":"http://127.0.0.1:9/"}}'
expect_lacks "10: read_link_title_page is installed" "not available yet" "$ANSWER"
expect "10: and refuses a private address itself" 1 "$RC"

finish "limits CLI"
