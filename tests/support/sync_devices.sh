# Devices of one sync Garden for the tavlo-invoke scripts under tests/cli, sourced after
# assert.sh with INVOKE and RELAY_BIN set:
#
#   sync_devices_begin NAME      a temporary folder WORK, cleaned up (kept in /tmp/NAME-last when
#                                KEEP_SYNC_LOGS is set), and the test relay started on 127.0.0.1
#                                with the creation token TOKEN (RELAY_URL, RELAY_PID)
#   make_device NAME GARDEN-ID   an application-data folder and a Garden under WORK/NAME
#   call DEVICE COMMAND [JSON]   runs tavlo-invoke: ANSWER, RC; logged in ANSWERS, stderr in STDERR
#   ok DESCRIPTION DEVICE COMMAND [JSON]   the same, expecting an answer
#   q EXPRESSION / qt EXPRESSION  EXPRESSION over the last answer parsed as `a`, as JSON / as text
#   synced_tree GARDEN           the synchronised files of a Garden folder with their digests

RELAY_PID=
# The system interpreter: a version manager's shim costs a second a call on a loaded machine.
PY=python3
[[ -x /usr/bin/python3 ]] && PY=/usr/bin/python3
TOKEN=creation-token-0123456789abcdefXYZ  # 34 characters of the allowed alphabet

sync_devices_cleanup() {
  if [[ -n "$RELAY_PID" ]]; then kill "$RELAY_PID" 2>/dev/null; wait "$RELAY_PID" 2>/dev/null; fi
  if [[ -n "${KEEP_SYNC_LOGS:-}" ]]; then
    rm -rf "/tmp/$SYNC_DEVICES_NAME-last"
    cp -r "$WORK" "/tmp/$SYNC_DEVICES_NAME-last"
  fi
  rm -rf "$WORK"
}

start_relay() {
  "$RELAY_BIN" --create-token "$TOKEN" > "$WORK/relay.port" 2>> "$STDERR" &
  RELAY_PID=$!
  local _
  for _ in $(seq 200); do [[ -s "$WORK/relay.port" ]] && break; sleep 0.02; done
  RELAY_URL="http://127.0.0.1:$(head -1 "$WORK/relay.port")"
}

sync_devices_begin() {  # sync_devices_begin NAME
  SYNC_DEVICES_NAME=$1
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-$1-XXXXXX")
  trap sync_devices_cleanup EXIT
  ANSWERS="$WORK/answers.log"  # every answer and error text, one call after another
  STDERR="$WORK/stderr.log"    # standard error of every call and of the relay
  start_relay
}

make_device() {  # make_device NAME GARDEN-ID
  mkdir -p "$WORK/$1/app" "$WORK/$1/garden/.tavlo"
  printf 'version: 1\nid: %s\n' "$2" > "$WORK/$1/garden/.tavlo/garden.yaml"
  printf 'version: 2\nkind: filesystem\npath: %s\n' "$WORK/$1/garden" > "$WORK/$1/app/garden-location.yaml"
}

ANSWER=""
RC=0
call() {  # call DEVICE COMMAND [JSON]: sets ANSWER and RC
  local device=$1
  shift
  ANSWER=$("$INVOKE" --app-data "$WORK/$device/app" "$@" 2>> "$STDERR")
  RC=$?
  printf '%s %s (exit %s): %s\n' "$device" "$1" "$RC" "$ANSWER" >> "$ANSWERS"
}
ok() {  # ok DESCRIPTION DEVICE COMMAND [JSON]
  local what=$1
  shift
  call "$@"
  expect "$what answers" "0" "$RC"
  if [[ $RC -ne 0 ]]; then echo "     answer: $ANSWER"; fi
}
q() { "$PY" -c "$QUERY" json "$1" <<<"$ANSWER"; }
qt() { "$PY" -c "$QUERY" text "$1" <<<"$ANSWER"; }
QUERY='
import json, sys
try:
    a = json.loads(sys.stdin.read())
    value = eval(sys.argv[2])
except Exception:
    print("<no answer>")
    sys.exit(0)
print(json.dumps(value) if sys.argv[1] == "json" else value, end="\n" if sys.argv[1] == "json" else "")'

synced_tree() {  # synced_tree GARDEN: the synchronised files with their digests
  (cd "$1" && find notes daily -type f -name '*.md' -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum)
}
