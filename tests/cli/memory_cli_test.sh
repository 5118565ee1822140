#!/usr/bin/env bash
# The agent-memory commands of the "helvodb" service end to end through tavlo-invoke on a
# temporary application-data directory: facts, episodes and procedures with their error
# objects, the snapshot files under "_memory_snapshots" and their listing, a restore that drops
# what came after, memory kinds of memory_set_ttl, and a memory reopened by the next process.
#
#   memory_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: memory_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-memory-XXXXXX")
trap 'rm -rf "$BASE"' EXIT
DATA="$BASE/data"
SNAPS="$DATA/index/helvodb/_memory_snapshots"
PY=python3
[[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3

db() {  # db COMMAND [JSON]: one call of the service in a process of its own
  "$INVOKE" --app-data "$DATA" "plugin:helvodb|$1" "${2:-{\}}"
}
vec() {  # vec AXIS [LENGTH]: a JSON embedding along AXIS, 384 values unless told
  "$PY" -c 'import sys; n=int(sys.argv[2]); a=int(sys.argv[1]); print("["+",".join("1" if i==a else "0" for i in range(n))+"]")' "$1" "${2:-384}"
}

# ---- a fresh database ----
expect "no snapshots yet" '[]' "$(db memory_list_snapshot_versions)"
OUT=$(db memory_load_latest_snapshot)
expect "loading nothing fails" 1 $?
expect "no snapshots found" \
  '{"code":"INVALID_CONFIG","message":"Invalid configuration: Snapshot error: Corrupted data: No snapshots found"}' "$OUT"
expect "the dimension is 384" '384' "$(db semantic_dimension)"

# ---- facts ----
expect "a fact is stored" 'null' "$(db semantic_store "{\"request\":[1,\"the garden is synced\",$(vec 0)]}")"
expect "it is found by a later process" '[{"id":1,"score":1.0,"content":"the garden is synced"}]' \
  "$(db semantic_query "{\"request\":[$(vec 0),3]}")"
OUT=$(db semantic_store "{\"request\":[2,\"short\",$(vec 0 383)]}")
expect "383 values are refused" \
  '{"code":"DIMENSION_MISMATCH","message":"Invalid embedding dimension: expected 384, got 383"}' "$OUT"
expect "ttlSeconds 0 deletes the fact" 'null' \
  "$(db semantic_store_with_ttl "{\"request\":[1,\"gone\",$(vec 0),0]}")"
expect "and nothing is left" '[]' "$(db semantic_query "{\"request\":[$(vec 0)]}")"

# ---- procedures ----
expect "a procedure is learned" 'null' \
  "$(db procedural_learn "{\"request\":{\"procedureId\":5,\"name\":\"weekly review\",\"steps\":[\"open\",\"read\"],\"embedding\":$(vec 1),\"confidence\":0.95}}")"
expect "success caps at 1.0" 'null' "$(db procedural_reinforce '{"request":[5,true]}')"
expect "the list shows 1.0" '[{"id":5,"name":"weekly review","steps":["open","read"],"confidence":1.0,"score":0.0}]' \
  "$(db procedural_list_all)"
OUT=$(db procedural_reinforce '{"request":{"procedureId":42,"success":true}}')
expect "an unknown procedure is NOT_FOUND" '{"code":"NOT_FOUND","message":"Not found: Procedure 42"}' "$OUT"

# ---- snapshots ----
expect "an episode is recorded" 'null' \
  "$(db episodic_record "{\"request\":{\"eventId\":7,\"content\":\"kept\",\"timestamp\":100,\"embedding\":$(vec 2)}}")"
expect "the first snapshot is version 1" '1' "$(db memory_snapshot)"
check_that "its file is zero-padded" test -f "$SNAPS/snapshot_00000001.hamm"
expect "a later episode" 'null' \
  "$(db episodic_record "{\"request\":[8,\"after the snapshot\",200,$(vec 3)]}")"
expect "loading the latest answers its version" '1' "$(db memory_load_latest_snapshot)"
expect "the later episode is gone" '[{"id":7,"content":"kept","timestamp":100}]' \
  "$(db episodic_recent '{"request":{}}')"

for name in snapshot_7.hamm snapshot_+3.hamm snapshot_.hamm snapshot_-1.hamm \
  snapshot_00000009.hamm.tmp Snapshot_00000001.hamm; do
  printf 'x' > "$SNAPS/$name"
done
expect "names list by their number" '[1,3,7]' "$(db memory_list_snapshot_versions)"
OUT=$(db memory_load_snapshot_version '{"request":{"version":7}}')
expect "an unpadded name is listed but not loaded" 1 $?
expect_has "its error is an IO error" 'Snapshot error: IO error: ' "$OUT"
expect "the next snapshot follows the highest" '8' "$(db memory_snapshot)"
printf 'HAMM' | dd of="$SNAPS/snapshot_00000008.hamm" bs=1 seek=200 conv=notrunc status=none
OUT=$(db memory_load_snapshot_version '{"request":[8]}')
expect_has "a damaged file fails its checksum" 'Snapshot error: Checksum mismatch: expected ' "$OUT"
expect "and changes nothing" '[{"id":7,"content":"kept","timestamp":100}]' \
  "$(db episodic_recent '{"request":{}}')"

# ---- expiry kinds, in one process (the registry lives in memory) ----
RUN=$(cat <<'CALLS' | "$INVOKE" --app-data "$DATA" --batch
plugin:helvodb|memory_set_ttl {"request":{"kind":"procedural","id":5,"ttlSeconds":0}}
plugin:helvodb|procedural_list_all {}
plugin:helvodb|memory_set_ttl {"request":{"kind":{"procedural":null},"id":5,"ttlSeconds":0}}
plugin:helvodb|memory_set_ttl {"request":["procedural",5,0]}
plugin:helvodb|memory_set_ttl {"request":["Procedural",5,0]}
plugin:helvodb|memory_auto_expire {}
CALLS
)
mapfile -t L <<<"$RUN"
expect "a name sets the expiry" 'null' "${L[0]}"
expect "the expired procedure is hidden" '[]' "${L[1]}"
expect "a one-key object is the same kind" 'null' "${L[2]}"
expect "so is the array form" 'null' "${L[3]}"
expect_has "case matters" 'unknown variant `Procedural`' "${L[4]}"
# The run also consolidates episode 7: its timestamp 100 is far more than seven days ago.
expect "the expiry run deletes it and consolidates the old episode" \
  '{"semanticExpired":0,"episodicExpired":0,"proceduralExpired":1,"episodicConsolidated":1,"proceduralEvicted":0,"consolidationTruncated":false}' \
  "${L[5]}"
expect "the next process sees no procedure" '[]' "$(db procedural_list_all)"
expect "and the episode as a fact" '[{"id":7,"score":1.0,"content":"kept"}]' \
  "$(db semantic_query "{\"request\":[$(vec 2),1]}")"

finish memory_cli
