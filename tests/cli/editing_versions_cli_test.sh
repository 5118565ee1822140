#!/usr/bin/env bash
# The editor's save, opening a note for editing and the note version commands end to end
# through tavlo-invoke, on a temporary Garden folder of its own (so that it can be taken away).
# Texts are the user's contract and are compared byte for byte.
#
#   editing_versions_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=${1:?usage: editing_versions_cli_test.sh TAVLO_INVOKE}
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-editing-cli-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
APP="$BASE/app"
G="$BASE/garden"
DRAFTS="$APP/emergency-drafts"
mkdir -p "$APP" "$G/.tavlo" "$G/notes"
# The system interpreter: a version manager's shim costs a second a call on a loaded machine.
PY=python3
[[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
printf 'version: 1\nid: 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51\n' > "$G/.tavlo/garden.yaml"
printf 'version: 2\nkind: filesystem\npath: %s\n' "$G" > "$APP/garden-location.yaml"

ANSWER=""
RC=0
call() {  # call COMMAND [JSON]: sets ANSWER and RC
  ANSWER=$("$INVOKE" --app-data "$APP" "$@" 2>&1)
  RC=$?
}
ok() {  # ok DESCRIPTION COMMAND [JSON]
  local what=$1
  shift
  call "$@"
  expect "$what answers" "0" "$RC"
}
refused() {  # refused DESCRIPTION EXPECTED-TEXT COMMAND [JSON]
  local what=$1 expected=$2
  shift 2
  call "$@"
  expect "$what" "(exit 1) $expected" "(exit $RC) $ANSWER"
}
# Texts are compared as JSON strings, so that command substitution keeps their final newlines.
field() {  # field KEY: the member KEY of the last answer, as JSON
  "$PY" -c 'import json, sys; print(json.dumps(json.loads(sys.stdin.read()).get(sys.argv[1])))' \
    "$1" <<<"$ANSWER"
}
field_text() {  # field_text KEY: the string member KEY of the last answer, as it is
  "$PY" -c 'import json, sys; print(json.loads(sys.stdin.read())[sys.argv[1]], end="")' \
    "$1" <<<"$ANSWER"
}
body_json() {  # body_json PATH: the body of a note file (after its front matter), as JSON
  "$PY" -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read().split("\n---\n\n", 1)[1]))' "$1"
}
file_json() { "$PY" -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }
# save_request OPENED CONTENT BASE SIGNATURE: the save of the opened note with CONTENT, the
# base text and signature given as JSON (a string or null).
save_request() {
  "$PY" -c '
import json, sys
note = json.loads(sys.argv[1])
for k in ("fileVersion", "editingHistory", "baseMarkdown", "notice", "tasks"):
    note.pop(k, None)
note["content"] = sys.argv[2]
print(json.dumps({"request": {"document": note, "baseMarkdown": json.loads(sys.argv[3]),
                  "expected": {"signature": json.loads(sys.argv[4])}, "editingHistory": None}}))' \
    "$@"
}
json_string() { "$PY" -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
note_file() {  # note_file BODY: the note "plan" as another program writes it
  printf -- "---\nid: plan\nkind: note\ntitle: Plan\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n%s" "$1"
}
tree_digest() { (cd "$BASE" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
draft_count() { find "$DRAFTS" -name '*.yaml' 2>/dev/null | wc -l; }

OPEN='{"request":{"id":"plan"}}'
# open: opens "plan"; sets OPENED, BASE_JSON and SIG_JSON
open() {
  ok "open_editing_note" open_editing_note "$OPEN"
  OPENED=$ANSWER
  BASE_JSON=$(field baseMarkdown)
  SIG_JSON=$(field fileVersion | "$PY" -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["signature"]))')
}

note_file $'Intro\n\nMiddle\n\nEnd\n' > "$G/notes/plan.md"
open
expect "opened content" "$(json_string $'Intro\n\nMiddle\n\nEnd\n')" "$(field content)"

# ---- a request that contradicts itself writes nothing, not even a draft ----
before=$(tree_digest)
refused "base with a null signature" "The editing base does not match its file signature" \
  save_editing_note "$(save_request "$OPENED" $'Intro\n\nMiddle\n\nEnd!\n' "$BASE_JSON" null)"
refused "signature without a base" "The editing base does not match its file signature" \
  save_editing_note "$(save_request "$OPENED" $'Intro\n\nMiddle\n\nEnd!\n' null "$SIG_JSON")"
expect "nothing written for a refused base" "$before" "$(tree_digest)"
expect "no draft for a refused base" "0" "$(draft_count)"

# ---- an outside edit in another paragraph is merged ----
note_file $'Intro\n\nMiddle\n\nEnd, changed outside\n' > "$G/notes/plan.md"
ok "save over an outside edit" save_editing_note \
  "$(save_request "$OPENED" $'Intro, edited\n\nMiddle\n\nEnd\n' "$BASE_JSON" "$SIG_JSON")"
expect "merge notice" "Outside edits reconciled" "$(field_text notice)"
merged=$(json_string $'Intro, edited\n\nMiddle\n\nEnd, changed outside\n')
expect "merged content" "$merged" "$(field content)"
expect "merged file" "$merged" "$(body_json "$G/notes/plan.md")"
expect "no draft after a save" "0" "$(draft_count)"

# ---- a conflicting outside edit goes to a pending-decision note ----
open
note_file $'Intro, edited\n\nMiddle, outside\n\nEnd, changed outside\n' > "$G/notes/plan.md"
outside=$(file_json "$G/notes/plan.md")
conflict=$(save_request "$OPENED" $'Intro, edited\n\nMiddle, editor\n\nEnd, changed outside\n' "$BASE_JSON" "$SIG_JSON")
ok "conflicting save" save_editing_note "$conflict"
copy_id=$(field_text id)
expect_has "copy name" "reconcile-" "${copy_id:0:10}"
expect "copy notice" "Both alternatives are saved here. Resolve them whenever you are ready." "$(field_text notice)"
expect "note file left as the other program wrote it" "$outside" "$(file_json "$G/notes/plan.md")"
[[ -f "$G/notes/$copy_id.md" ]]
check "copy file written" $?
ok "the same conflicting save again" save_editing_note "$conflict"
expect "same copy" "$copy_id" "$(field_text id)"
expect "copy found again" "Both alternatives are saved in this pending-decision note" "$(field_text notice)"

# ---- versions ----
ok "entry list" list_note_version_summaries "$OPEN"
entries=$ANSWER
first_revision=$("$PY" -c 'import json,sys; l=json.loads(sys.argv[1]); print(l[0]["revision"] if l else "")' "$entries")
expect "the saves recorded versions" "64" "${#first_revision}"
ok "text list" list_note_versions "$OPEN"
expect "both lists name the same revisions in the same order" \
  "$("$PY" -c 'import json,sys; print([e["revision"] for e in json.loads(sys.argv[1])])' "$entries")" \
  "$("$PY" -c 'import json,sys; print([e["revision"] for e in json.loads(sys.argv[1])["versions"]])' "$ANSWER")"
expect "newest version holds the note file's text" "$(body_json "$G/notes/plan.md")" \
  "$("$PY" -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["versions"][0]["content"]))' "$ANSWER")"
ok "read the newest version" read_note_version \
  "{\"request\":{\"id\":\"plan\",\"revision\":\"$first_revision\"}}"
expect "read revision" "$first_revision" "$(field_text revision)"
refused "upper-case revision" "Saved version is not in this Note's history" read_note_version \
  "{\"request\":{\"id\":\"plan\",\"revision\":\"${first_revision^^}\"}}"
refused "note without versions" "Saved version is not in this Note's history" read_note_version \
  "{\"request\":{\"id\":\"other\",\"revision\":\"$first_revision\"}}"
ok "versions of a note without any" list_note_versions '{"request":{"id":"other"}}'
expect "no versions" '{"versions":[],"damaged":[]}' "$ANSWER"

# ---- with the Garden folder gone, the writing stays in an emergency draft ----
open
mv "$G" "$BASE/moved"
call save_editing_note "$(save_request "$OPENED" $'Written while away\n' "$BASE_JSON" "$SIG_JSON")"
expect "protected locally" "(exit 1) Garden unavailable: its identity marker cannot be reached; writing is protected locally" \
  "(exit $RC) $ANSWER"
expect "one draft kept" "1" "$(draft_count)"
expect_has "the draft holds the writing" "Written while away" "$(cat "$DRAFTS"/*.yaml)"
mv "$BASE/moved" "$G"
ok "open after the Garden is back" open_editing_note "$OPEN"
away=$(json_string $'Written while away\n')
expect "the draft is applied" "$away" "$(field content)"
expect "the draft is gone once applied" "0" "$(draft_count)"
expect "the note file holds the writing" "$away" "$(body_json "$G/notes/plan.md")"

finish "Editing and versions CLI"
