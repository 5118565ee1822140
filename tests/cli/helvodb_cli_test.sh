#!/usr/bin/env bash
# The database's command service "helvodb" end to end through tavlo-invoke on a temporary
# application-data directory: the lazy opening and its lock, collection and point commands,
# searches and their error objects, fusion and sparse refusals, guard rails, quantiser training,
# traversals, and the names the service does not know.
#
#   helvodb_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: helvodb_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-helvodb-XXXXXX")
trap '[ -n "${HOLDER:-}" ] && kill "$HOLDER" 2>/dev/null; rm -rf "$BASE"' EXIT
DATA="$BASE/data"
DB="$DATA/index/helvodb"

db() {  # db COMMAND [JSON]: one call of the service
  "$INVOKE" --app-data "$DATA" "plugin:helvodb|$1" "${2:-{\}}"
}

# ---- the opening and its lock ----
OUT=$(db list_collections)
check "list_collections answers" $?
expect "an empty database lists nothing" '[]' "$OUT"
check_that "the lock file is there" test -f "$DB/helvodb.lock"
expect "the lock file is empty" 0 "$(stat -c %s "$DB/helvodb.lock")"

# Another process holds the lock file (the holder becomes the sleep, so killing it lets go).
(exec 9>>"$DB/helvodb.lock" && flock 9 && exec sleep 30) &
HOLDER=$!
sleep 0.3
OUT=$(db list_collections)
expect "a held directory fails the call" 1 $?
expect "while held the answer is HELVO-031" \
  "{\"code\":\"HELVO-031\",\"message\":\"Database error: [HELVO-031] Database is already opened by another process: $DB\"}" \
  "$OUT"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
HOLDER=
expect "once the holder is gone the call succeeds" '[]' "$(db list_collections)"

# ---- collections, points, scroll ----
RUN=$(cat <<'CALLS' | "$INVOKE" --app-data "$DATA" --batch
plugin:helvodb|create_collection {"request":{"name":"bad","dimension":4,"hnswAlpha":0.9}}
plugin:helvodb|create_collection {"request":{"name":"docs","dimension":2,"metric":" L2 "}}
plugin:helvodb|upsert {"request":{"collection":"docs","points":[[1,[1,0],null],[2,[0,1],null],[3,[1,1],null],[4,[2,2],null],[5,[3,3],{"t":"five"}]]}}
plugin:helvodb|get_points {"request":{"collection":"docs","ids":[5,5,99]}}
plugin:helvodb|scroll_collection {"request":{"collection":"docs","batchSize":2}}
plugin:helvodb|scroll_collection {"request":{"collection":"docs","cursor":2,"batchSize":2}}
plugin:helvodb|scroll_collection {"request":{"collection":"docs","cursor":4,"batchSize":2}}
plugin:helvodb|scroll_collection {"request":{"collection":"docs","cursor":5,"batchSize":2}}
plugin:helvodb|scroll_collection {"request":{"collection":"docs","batchSize":0}}
plugin:helvodb|delete_collection {"name":"docs"}
CALLS
)
check "the batch runs" $?
mapfile -t L <<<"$RUN"
expect "alpha 0.9 is refused" \
  '{"code":"HELVO-009","message":"Database error: [HELVO-009] Configuration error: hnsw alpha must be finite and >= 1.0 (VAMANA range), got 0.9"}' \
  "${L[0]#error: }"
expect "' L2 ' is answered as euclidean" \
  '{"name":"docs","dimension":2,"metric":"euclidean","count":0,"storageMode":"full"}' "${L[1]}"
expect "upsert answers its count" 5 "${L[2]}"
expect "get_points answers [P5, P5, null]" \
  '[{"id":5,"vector":[3.0,3.0],"payload":{"t":"five"}},{"id":5,"vector":[3.0,3.0],"payload":{"t":"five"}},null]' \
  "${L[3]}"
ids() { python3 -c 'import json,sys; p=json.loads(sys.argv[1]); print([x["id"] for x in p["points"]], p.get("nextCursor"))' "$1"; }
expect "page 1" '[1, 2] 2' "$(ids "${L[4]}")"
expect "page 2" '[3, 4] 4' "$(ids "${L[5]}")"
expect "page 3" '[5] 5' "$(ids "${L[6]}")"
expect "then an empty page" '{"points":[]}' "${L[7]}"
expect "batchSize 0 is refused" \
  'error: {"code":"HELVO-009","message":"Database error: [HELVO-009] Configuration error: batch_size must be greater than 0"}' \
  "${L[8]}"
expect "delete answers null" null "${L[9]}"

# ---- searches ----
RUN=$(cat <<'CALLS' | "$INVOKE" --app-data "$DATA" --batch
plugin:helvodb|create_collection {"request":{"name":"s","dimension":2,"metric":"dot"}}
plugin:helvodb|upsert {"request":{"collection":"s","points":[[18446744073709551615,[1,1],null],[7,[0.5,0],{"k":1}]]}}
plugin:helvodb|search {"request":{"collection":"x","vector":[1,1]}}
plugin:helvodb|search {"request":{"collection":"s","vector":[1]}}
plugin:helvodb|search {"request":{"collection":"s","vector":[1,1],"topK":1}}
plugin:helvodb|multi_query_search {"request":{"collection":"s","vectors":[[1,1]],"fusion":"relative-score"}}
plugin:helvodb|multi_query_search {"request":{"collection":"s","vectors":[[1,1]],"fusionParams":{"k":4294967296}}}
plugin:helvodb|sparse_search {"request":{"collection":"s","sparseVector":{"7":1,"+7":1,"007":1,"-1":1}}}
plugin:helvodb|get_guardrails {"name":"s"}
plugin:helvodb|stream_insert {"request":{}}
plugin:helvodb|enable_streaming {}
plugin:helvodb|search {}
plugin:helvodb|query {"request":{"query":"SELECT COUNT(*) FROM s"}}
plugin:helvodb|query {"request":{"query":"SELEKT nothing"}}
plugin:helvodb|batch_search {"request":{"collection":"s","searches":[{"vector":[1,1],"topK":1},{"vector":[1,1],"topK":2}]}}
plugin:helvodb|sparse_search {"request":{"collection":"s","sparseVector":{" 1":1}}}
plugin:helvodb|sparse_search {"request":{"collection":"s","sparseVector":{"4294967296":1}}}
plugin:helvodb|sparse_search {"request":{"collection":"s","sparseVector":{"":1}}}
CALLS
)
mapfile -t L <<<"$RUN"
expect "a missing collection" 'error: {"code":"HELVO-002","message":"Collection '"'"'x'"'"' not found"}' "${L[2]}"
expect "a vector one short" \
  'error: {"code":"HELVO-004","message":"Database error: [HELVO-004] Vector dimension mismatch: expected 2, got 1"}' \
  "${L[3]}"
expect_has "the top id is that JSON number, the score 2.0" \
  '{"results":[{"id":18446744073709551615,"score":2.0,"payload":null}],"timingMs":' "${L[4]}"
expect "an unknown fusion" \
  'error: {"code":"INVALID_CONFIG","message":"Invalid configuration: Unknown fusion strategy: '"'"'relative-score'"'"'. Valid strategies: rrf, average, maximum, weighted, relative_score, rsf"}' \
  "${L[5]}"
expect "an RRF k beyond u32" \
  'error: {"code":"INVALID_CONFIG","message":"Invalid configuration: RRF k value 4294967296 exceeds u32 range"}' \
  "${L[6]}"
expect "a bad sparse key" \
  'error: {"code":"INVALID_CONFIG","message":"Invalid configuration: Sparse vector key '"'"'-1'"'"' is not a valid u32 dimension index"}' \
  "${L[7]}"
expect "guard-rail defaults" \
  '{"maxDepth":10,"maxCardinality":100000,"memoryLimitBytes":104857600,"timeoutMs":30000,"rateLimitQps":100000,"circuitFailureThreshold":5,"circuitRecoverySeconds":30}' \
  "${L[8]}"
expect "stream_insert is not a command" 'error: Command stream_insert not found' "${L[9]}"
expect "enable_streaming is not a command" 'error: Command enable_streaming not found' "${L[10]}"
expect "a missing request is the shell's text" \
  'error: invalid args `request` for command `search`: command search missing required key request' \
  "${L[11]}"
expect "COUNT(*) is one row without a vector score" \
  '{"results":[{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":{"count":2}}]' \
  "${L[12]%,\"timingMs\":*}"
expect_has "a statement that does not parse" \
  'error: {"code":"INVALID_CONFIG","message":"Invalid configuration: HelvoQL parse error: ' "${L[13]}"
counts() { python3 -c 'import json,sys; print([len(r["results"]) for r in json.loads(sys.argv[1])])' "$1"; }
expect "a batch cuts each entry to its topK" '[1, 2]' "$(counts "${L[14]}")"
for i in 15 16 17; do
  key=$(python3 -c 'import sys; print([" 1", "4294967296", ""][int(sys.argv[1]) - 15])' "$i")
  expect "sparse key '$key' is refused" \
    "error: {\"code\":\"INVALID_CONFIG\",\"message\":\"Invalid configuration: Sparse vector key '$key' is not a valid u32 dimension index\"}" \
    "${L[$i]}"
done

# ---- quantiser training ----
POINTS=$(python3 -c 'import json; print(json.dumps([[i, [float(i % 7), float(i % 5), float(i % 3), 1.0]] + [{"i": i}] for i in range(1, 41)]))')
RUN=$(printf '%s\n' \
  'plugin:helvodb|create_collection {"request":{"name":"q","dimension":4}}' \
  "plugin:helvodb|upsert {\"request\":{\"collection\":\"q\",\"points\":$POINTS}}" \
  'plugin:helvodb|train_pq {"request":{"collection":"q"}}' \
  'plugin:helvodb|train_pq {"request":{"collection":"q","m":2,"k":4}}' \
  'plugin:helvodb|train_pq {"request":{"collection":"q","m":2,"k":4}}' |
  "$INVOKE" --app-data "$DATA" --batch)
mapfile -t L <<<"$RUN"
expect_has "no m is refused" "PQ training failed: [HELVO-028] Invalid quantizer config: m (num_subspaces) must be > 0" "${L[2]}"
expect "training completes" '"PQ training complete"' "${L[3]}"
expect_has "a second training is refused" "Quantizer already trained. Use force=true to retrain." "${L[4]}"

# ---- traversals ----
RUN=$(cat <<'CALLS' | "$INVOKE" --app-data "$DATA" --batch
plugin:helvodb|create_graph_collection {"request":{"name":"cycle"}}
plugin:helvodb|add_edges_batch {"request":{"collection":"cycle","edges":[[1,1,2,"r"],[2,2,1,"r"]]}}
plugin:helvodb|traverse_graph {"request":{"collection":"cycle","source":1}}
plugin:helvodb|create_graph_collection {"request":{"name":"tri"}}
plugin:helvodb|add_edges_batch {"request":{"collection":"tri","edges":[[1,1,2,"r"],[2,2,3,"r"],[3,1,3,"r"]]}}
plugin:helvodb|traverse_graph {"request":{"collection":"tri","source":1}}
CALLS
)
mapfile -t L <<<"$RUN"
expect "a cycle answers b once" '[{"targetId":2,"depth":1,"path":[1]}]' "${L[2]}"
expect "c is found by path [3], not again" \
  '[{"targetId":2,"depth":1,"path":[1]},{"targetId":3,"depth":1,"path":[3]}]' "${L[5]}"

# ---- other services and exit codes ----
OUT=$(db nope)
expect "an unknown name fails" 1 $?
expect "and says so" 'Command nope not found' "$OUT"
OUT=$("$INVOKE" --app-data "$DATA" 'plugin:other|x' '{}')
expect "an unknown service" 'plugin:other|x is not supported by this shell' "$OUT"
OUT=$("$INVOKE" --app-data "$DATA" 'plugin:scoped-storage|list_folders' '{}')
expect_has "scoped storage answers through its own handler" '"code"' "$OUT"

finish "helvodb CLI"
