#!/usr/bin/env bash
# tavlo-invoke --batch: standard input's calls run in order on one set of states, one answer
# line each; a line that is not a call stops the run with exit 2 and runs nothing after it.
#
#   batch_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: batch_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-batch-XXXXXX")
trap 'rm -rf "$BASE"' EXIT

NOTE='{"request":{"document":{"id":"idea","kind":"note","title":"First","date":null,"content":"Hi","updatedAt":"2025-01-01T00:00:00Z"}}}'

# ---- calls run in order, each answering one line; errors are marked ----
OUT=$(printf 'list_notes\n\n  save_note %s\nlist_notes {}\nno_such_command {"a":1}\n' "$NOTE" |
  "$INVOKE" --app-data "$BASE/data" --batch)
check "a batch of calls exits 0" $?
expect "one answer line per call, blank lines skipped" 4 "$(printf '%s\n' "$OUT" | wc -l)"
expect "first call sees an empty Garden" '{"notes":[],"failures":[]}' "$(sed -n 1p <<<"$OUT")"
expect_has "a later call sees the earlier save" '"id":"idea"' "$(sed -n 3p <<<"$OUT")"
expect "an error answer is one marked line" "error: Command no_such_command not found" \
  "$(sed -n 4p <<<"$OUT")"

# ---- a line that is not a call stops the run before anything after it ----
OUT=$(printf 'list_notes\nsave_note {bad\nsave_note %s\n' "${NOTE/idea/later}" |
  "$INVOKE" --app-data "$BASE/data" --batch 2>"$BASE/err")
expect "a malformed line exits 2" 2 "$?"
expect "only the calls before it answered" 1 "$(printf '%s\n' "$OUT" | wc -l)"
expect_has "standard error names the line" "line 2 is not a call" "$(cat "$BASE/err")"
OUT=$("$INVOKE" --app-data "$BASE/data" list_notes)
expect_lacks "nothing after the malformed line was saved" '"later"' "$OUT"

# ---- the auto-sync coordinator runs in the background: only the commands run attempts ----
mkdir -p "$BASE/synced/sync"
{
  echo "protocolVersion: 1"
  echo "relayUrl: http://127.0.0.1:9"
  for key in gardenId capability gardenKey deviceId; do echo "$key: $(printf 'A%.0s' $(seq 43))"; done
  echo "cursor: 0"
} > "$BASE/synced/sync/config.yaml"
OUT=$(printf 'request_auto_sync
get_sync_activity
sync_now
get_sync_activity
finish_pending_sync
' |
  "$INVOKE" --app-data "$BASE/synced" --batch)
expect "a requested automatic attempt does not run in the background" "null" "$(sed -n 1p <<<"$OUT")"
expect "no activity before an attempt" "null" "$(sed -n 2p <<<"$OUT")"
expect_has "sync_now runs an attempt and answers its error" "error: Sync relay is unavailable: " "$(sed -n 3p <<<"$OUT")"
expect_has "the attempt's activity is kept" '"generation":1,"materializedGeneration":0,"phase":"failed","automatic":false'   "$(sed -n 4p <<<"$OUT")"
expect_has "finish_pending_sync on a configured device runs an attempt too" "error: Sync relay is unavailable: " "$(sed -n 5p <<<"$OUT")"
expect_has "the attempt's failure is kept in the configuration" "lastError: 'Sync relay is unavailable: " "$(cat "$BASE/synced/sync/config.yaml")"

# ---- --batch takes no command of its own ----
"$INVOKE" --app-data "$BASE/data" --batch list_notes >/dev/null 2>&1
expect "--batch with a command is a usage fault" 2 "$?"

finish batch_cli
