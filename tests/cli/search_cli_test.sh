#!/usr/bin/env bash
# The search and repository commands end to end through tavlo-invoke on a temporary Garden:
# limits, the top score of each list, the daily-date refusal, the web scope, the registry
# commands with a repository that cannot be indexed without model files, the same repository
# indexed with the tiny model placed in "models", and the command list.
#
#   search_cli_test.sh path/to/tavlo-invoke path/to/tiny-model-dir
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: search_cli_test.sh TAVLO_INVOKE TINY_MODEL_DIR}")
TINY=$(realpath "${2:?usage: search_cli_test.sh TAVLO_INVOKE TINY_MODEL_DIR}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-search-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
DATA="$BASE/data"

# 130 notes titled "Apple {n}" in one run.
for n in $(seq 1 130); do
  printf 'save_note {"request":{"document":{"id":"n%s","kind":"note","title":"Apple %s","date":null,"content":"pie","updatedAt":"2025-01-01T00:00:00Z"}}}\n' "$n" "$n"
done | "$INVOKE" --app-data "$DATA" --batch >"$BASE/saved"
check "the notes are saved" $?
expect_lacks "no save failed" "error:" "$(cat "$BASE/saved")"

hits() {  # hits JSON: the number of hits
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["hits"]))' <<<"$1"
}
top_score() {  # top_score JSON: the first hit's score times 61, rounded
  python3 -c 'import json,sys; h=json.load(sys.stdin)["hits"]; print(round(h[0]["score"]*61, 5))' <<<"$1"
}
search() {  # search EXTRA-MEMBERS
  "$INVOKE" --app-data "$DATA" search "{\"request\":{\"query\":\"apple\",\"today\":\"2025-03-09\"$1}}"
}

OUT=$(search ',"limit":0')
expect "limit 0 answers one hit" 1 "$(hits "$OUT")"
expect "the best hit scores 1/61" 1.0 "$(top_score "$OUT")"
OUT=$(search ',"limit":500')
expect "limit 500 answers at most 100 hits" 100 "$(hits "$OUT")"
OUT=$(search '')
expect "no limit answers at most 20 hits" 20 "$(hits "$OUT")"
expect "no warnings" '[]' "$(python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["warnings"]))' <<<"$OUT")"

OUT=$("$INVOKE" --app-data "$DATA" search '{"request":{"query":"apple","today":"2025-02-30"}}')
expect "an impossible date is refused" 1 $?
expect "the date rule's text" "daily date must be a valid YYYY-MM-DD date" "$OUT"

# Scope "web" reads no note: a broken note file is not even noticed.
printf -- '---\nid: broken\n\xff\n---\n' >"$DATA/notes/broken.md"
OUT=$(search ',"scope":"web"')
expect "scope web answers no note" '{"hits":[],"warnings":[]}' "$OUT"
OUT=$(search '')
expect_has "a search of the notes reports the broken file" 'broken' "$OUT"
rm "$DATA/notes/broken.md"

# ---- repositories offline: without model files the words are indexed and found; the semantic
# half waits for the model and says so in one short line ----
mkdir -p "$BASE/repo/docs"
printf '# Apple guide\n' >"$BASE/repo/docs/guide.md"
OUT=$(printf '%s\n' \
  "register_repository {\"request\":{\"path\":\"$BASE/repo\"}}" \
  'list_index_status' \
  'search {"request":{"query":"apple","today":"2025-03-09","limit":30}}' \
  'list_repositories' |
  "$INVOKE" --app-data "$DATA" --batch)
check "the repository script runs" $?
expect_has "registered pending" '"indexStatus":"pending"' "$(sed -n 1p <<<"$OUT")"
expect_has "the job is ready when the status is read" '"state":"ready"' "$(sed -n 2p <<<"$OUT")"
expect_has "its status line is the short one" \
  '"warnings":["Semantic search of this repository waits for the model"]' "$(sed -n 2p <<<"$OUT")"
expect_lacks "no status names the models folder" "$DATA/models" "$(sed -n 2p <<<"$OUT")"
expect_has "the repository's file is found by its words" '"path":"docs/guide.md"' \
  "$(sed -n 3p <<<"$OUT")"
expect_has "the search says the semantic half waits" \
  '"warnings":["repo: Semantic search of this repository waits for the model"]' \
  "$(sed -n 3p <<<"$OUT")"
expect_has "notes are searched as always" '"sourceType":"note"' "$(sed -n 3p <<<"$OUT")"
for query in apple guide nothing-matches; do
  START=$(date +%s%N)
  OUT2=$("$INVOKE" --app-data "$DATA" search "{\"request\":{\"query\":\"$query\",\"today\":\"2025-03-09\"}}")
  MS=$((($(date +%s%N) - START) / 1000000))
  check "the search for $query answers" $?
  [ "$MS" -le 500 ]
  check "the search for $query takes at most 0.5 s with the process start (${MS} ms)" $?
done
ID=$(python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["id"])' <<<"$OUT")
OUT=$("$INVOKE" --app-data "$DATA" open_repository_file "{\"request\":{\"repositoryId\":\"$ID\",\"path\":\"docs/guide.md\"}}")
expect_has "a source document opens" '"content":"# Apple guide\n"' "$OUT"

# ---- the same repository with the tiny model in "models": ready, then found ----
mkdir -p "$DATA/models/bge-small-en-v1.5-q"
cp "$TINY/model.onnx" "$DATA/models/bge-small-en-v1.5-q/model_quantized.onnx"
cp "$TINY/tokenizer.json" "$DATA/models/bge-small-en-v1.5-q/tokenizer.json"
OUT=$(printf '%s\n' \
  "index_repository {\"request\":{\"repositoryId\":\"$ID\"}}" \
  'list_index_status' \
  'search_repository {"request":{"query":"apple"}}' \
  'search {"request":{"query":"apple","today":"2025-03-09","limit":500}}' |
  "$INVOKE" --app-data "$DATA" --batch)
expect_has "the batch waits for the job: ready" '"state":"ready"' "$(sed -n 2p <<<"$OUT")"
expect_has "the repository answers its file" '"path":"docs/guide.md"' "$(sed -n 3p <<<"$OUT")"
expect "the best repository hit scores 1/61 beside 130 notes" 1.0 \
  "$(python3 -c 'import json,sys; print(round(json.loads(sys.stdin.read())[0]["score"]*61, 5))' \
    <<<"$(sed -n 3p <<<"$OUT")")"
expect_lacks "no longer not indexed" 'not indexed yet' "$(sed -n 4p <<<"$OUT")"

OUT=$("$INVOKE" --app-data "$DATA" remove_repository "{\"request\":{\"id\":\"$ID\"}}")
expect "removed" "null" "$OUT"
expect "the registry is empty" "[]" "$("$INVOKE" --app-data "$DATA" list_repositories)"
expect "no generation remains" "" "$(ls "$DATA/index" | grep generation)"

# ---- the command list: the search and repository commands have their bodies ----
LIST=$("$INVOKE" --list)
for name in search get_search_preferences set_semantic_search record_recent_search \
  list_recent_searches inspect_repository register_repository list_repositories \
  remove_repository set_repository_index_sync index_repository list_index_status \
  scan_repository open_repository_file search_repository list_recent_repository_documents \
  record_search_document list_search_documents refresh_portable_indexes; do
  expect_has "$name is available" "$(printf '%s\t' "$name")" "$(grep -P "^$name\t" <<<"$LIST")"
  expect_lacks "$name is not a scaffold" "not available yet" "$(grep -P "^$name\t" <<<"$LIST")"
done

finish "search CLI"
