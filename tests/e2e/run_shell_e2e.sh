#!/usr/bin/env bash
# End-to-end test of the desktop shell: starts the real application (window "main", real WebKit
# view, the packaged page) under Xvfb twice and checks what the page and the shell reported.
#   run_shell_e2e.sh TAVLO_BINARY ARTIFACT_DIR
# Needs xvfb-run. Writes ARTIFACT_DIR/shell.png (a screenshot of the window).
set -euo pipefail
bin=$1
artifacts=${2:-$(dirname "$bin")/../artifacts}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/e2e.sh"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
e2e_environment "$work"

native_line() {  # native_line TEXT REPORT: the native side reported TEXT
  check_that "native: $1" grep -qF "$1" "$2"
}

run_app() {  # run_app SCRIPT REPORT [extra env...]
  local script=$1 report=$2
  shift 2
  : > "$report"
  set +e
  env "$@" TAVLO_E2E_SCRIPT="$script" TAVLO_E2E_REPORT="$report" \
    timeout 45 xvfb-run -a -s "-screen 0 1024x768x24" "$bin" > "$report.log" 2>&1
  local rc=$?
  set -e
  echo "$rc"
}

# Run 1: the whole bridge scenario; close held until the page completes the lifecycle. The device
# has a sync configuration whose relay refuses (a closed port on 127.0.0.1), so the workspace's
# own closing flow cannot finish pending sync and keeps the close held until the page completes it.
sync_dir="$XDG_DATA_HOME/com.tavlo/sync"
mkdir -p "$sync_dir"
{
  echo "protocolVersion: 1"
  echo "relayUrl: http://127.0.0.1:9"
  for key in gardenId capability gardenKey deviceId; do
    echo "$key: $(printf 'A%.0s' $(seq 43))"
  done
  echo "cursor: 0"
} > "$sync_dir/config.yaml"
chmod 600 "$sync_dir/config.yaml"
report1="$work/full.txt"
rc=$(run_app "$here/shell_bridge.js" "$report1" TAVLO_SCREENSHOT="$artifacts/shell.png")
echo "--- run 1 (exit $rc)"; cat "$report1"
expect "run 1: application exit status" 0 "$rc"
[ "$rc" = 0 ] || cat "$report1.log"
for name in command-answer service-answer unknown-command service-not-granted \
            foreign-frame-refused foreign-view-has-no-bridge native-event back-accelerator-once \
            guard-transition still-open-while-held; do
  page_passed "$name" "$report1"
done
# The first close was held and asked the UI, the second held silently, the completed close
# went ahead, and the application then exited with 0.
native_line "native close-verdict hold_and_ask_ui" "$report1"
native_line "native close-verdict hold" "$report1"
native_line "native close-verdict proceed" "$report1"
native_line "native exit 0" "$report1"
expect "run 1: the page reported no failed check" "" "$(grep -E '"ok":false}$' "$report1" || true)"
check_that "screenshot $artifacts/shell.png" test -s "$artifacts/shell.png"

# Run 2: a page that never listens cannot keep the window open. It opens a local page on which
# no UI boots (the Alpha UI address with nothing installed), as after a UI that failed to start.
mode_script="$work/no_listener.js"
{ echo "window.__E2E_MODE__ = 'no-listener';"; cat "$here/shell_bridge.js"; } > "$mode_script"
rm -rf "$sync_dir"
report2="$work/no_listener.txt"
rc=$(run_app "$mode_script" "$report2" TAVLO_E2E_START_URL=alpha-ui://localhost/index.html)
echo "--- run 2 (exit $rc)"; cat "$report2"
expect "run 2: application exit status" 0 "$rc"
[ "$rc" = 0 ] || cat "$report2.log"
page_passed no-listener-requests-close "$report2"
native_line "native close-verdict proceed" "$report2"
native_line "native exit 0" "$report2"
expect "the close is not held without a listener" "" "$(grep hold "$report2" || true)"

finish "shell e2e"
