#!/usr/bin/env bash
# End-to-end test of the desktop shell: starts the real application (window "main", real WebKit
# view, the packaged page) under Xvfb twice and checks what the page and the shell reported.
#   run_shell_e2e.sh TAVLO_BINARY ARTIFACT_DIR
# Needs Xvfb. Writes ARTIFACT_DIR/shell.png (a screenshot of the window).
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 artifacts=${2:-$(dirname "$1")/../artifacts}
E2E_SCREEN=1024x768x24
e2e_start shell-e2e

native_line() {  # native_line TEXT REPORT: the native side reported TEXT
  check_that "native: $1" grep -qF "$1" "$2"
}

run_app() {  # run_app NAME FILE...: one run with the page scripts FILE...; sets report and rc
  e2e_start_app "$1" "$bin" 45 "${@:2}" "$here/page_helpers.js" "$here/shell_bridge.js"
  rc=0
  wait "$app_pid" || rc=$?
  echo "--- run $1 (exit $rc)"
  cat "$report"
  expect "run $1: application exit status" 0 "$rc"
  [ "$rc" = 0 ] || cat "$app_log"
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
rm -f "$artifacts/shell.png"
TAVLO_SCREENSHOT="$artifacts/shell.png" run_app 1
report1=$report
e2e_passed command-answer service-answer unknown-command service-not-granted \
  foreign-frame-refused foreign-view-has-no-bridge native-event back-accelerator-once \
  guard-transition still-open-while-held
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
rm -rf "$sync_dir"
TAVLO_E2E_START_URL=alpha-ui://localhost/index.html \
  run_app 2 "$(e2e_js no-listener "window.__E2E_MODE__ = 'no-listener';")"
report2=$report
e2e_passed no-listener-requests-close
native_line "native close-verdict proceed" "$report2"
native_line "native exit 0" "$report2"
expect "the close is not held without a listener" "" "$(grep hold "$report2" || true)"

finish "shell e2e"
