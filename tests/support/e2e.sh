# What the end-to-end scripts (tests/e2e) share, on top of assert.sh: the environment the real
# application needs under Xvfb, one run of it with its page script, the runner's side of the
# page's requests, and the checks on what its page reported.
#
#   source "$(dirname "$0")/../support/e2e.sh"  # sets $here, the script's folder
#   e2e_need xdotool xwd                  # the tools the script uses, or exit 1 saying which
#   e2e_start ui-e2e                      # $work, the environment, $app_data, an Xvfb screen
#                                         # and $artifacts made; all of it (and every process
#                                         # e2e_track was given) gone at exit (KEEP_E2E_LOGS=1
#                                         # keeps $work as /tmp/ui-e2e-last)
#   e2e_garden                            # a Garden folder of its own, $garden
#   e2e_scenario "$bin" 90 handler a.js   # runs the page script, serving its requests; $report
#   e2e_run NAME STATUS "$bin" 90 handler a.js  # the same for one of several runs
#   e2e_passed workspace-ready note-opened  # the page reported each as passed (in $report)
#   e2e_no_failed_check                   # no check of $report failed
#   e2e_launch a.js                       # a run driven from here (keys, clicks): $pid, $window
#   await NAME 10 's["ready"]'            # ... the page's reported state holds (page_state.py)
#   e2e_site_dir                          # $site_dir, with img.png, for a loopback site
#   e2e_loopback_site DIR "$work/site.log"  # serves DIR on 127.0.0.1; $site, $site_pid
#   page_passed workspace-ready "$report" # the page reported that check as passed
#   e2e_environment "$work"               # a home and data folder of its own under $work
#   e2e_xvfb "$work"                      # an X server of its own (DISPLAY, E2E_XVFB_PID)
#   e2e_xvfb_state                        # whether it still runs, and its log's last lines
#   e2e_close_window "$window_id"         # the window manager's close (WM_DELETE_WINDOW)
#   window=$(e2e_await_window 20 '^Tavlo$')  # the first visible window so titled, or nothing
source "$(dirname "${BASH_SOURCE[0]}")/assert.sh"
ASSERT_VERBOSE=1  # the e2e logs list every check
# The folder of the script that sources this, where its page scripts are.
: "${here:=$(cd "$(dirname "$0")" && pwd)}"

e2e_environment() {  # e2e_environment WORK
  # WebKit's sandbox cannot start as root in a container; software GL under Xvfb.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export LIBGL_ALWAYS_SOFTWARE=1
  export XDG_DATA_HOME="$1/data" HOME="$1/home"
  mkdir -p "$HOME" "$XDG_DATA_HOME"
}

page_passed() {  # page_passed NAME REPORT: the page reported NAME as passed
  check_that "$1" grep -qs "\"name\":\"$1\",\"ok\":true" "$2"
}

e2e_xvfb() {  # e2e_xvfb WORK: an X server of its own; exports DISPLAY, sets E2E_XVFB_PID
  # The server picks a free display number itself, so parallel runs never share one. -noreset:
  # between two starts of the application no client is connected, and a server that resets then
  # refuses a client that connects while it does ("cannot open a display").
  Xvfb -displayfd 5 -screen 0 "${E2E_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
    5> "$1/xvfb.display" > "$1/xvfb.log" 2>&1 &
  E2E_XVFB_PID=$!
  # Under load the server may take several seconds to come up; without it every later step fails
  # with a message that hides why.
  e2e_await_file "$1/xvfb.display" 30 "Xvfb" "$1/xvfb.log"
  export DISPLAY=":$(cat "$1/xvfb.display")" E2E_XVFB_LOG="$1/xvfb.log"
}

e2e_await_file() {  # e2e_await_file FILE SECONDS WHAT [LOG]: waits until FILE has something in
  # it, which WHAT writes once it is up; else says so, with LOG's last lines, and exits 1.
  local deadline=$((SECONDS + $2))
  while [ ! -s "$1" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
  [ -s "$1" ] && return 0
  echo "e2e: $3 did not start within $2 s"
  if [ -n "${4:-}" ]; then tail -20 "$4"; fi
  exit 1
}

e2e_xvfb_state() {  # e2e_xvfb_state: whether e2e_xvfb's server still runs, and its log
  if kill -0 "$E2E_XVFB_PID" 2>/dev/null; then
    echo "Xvfb $DISPLAY (pid $E2E_XVFB_PID) is running"
  else
    echo "Xvfb $DISPLAY (pid $E2E_XVFB_PID) is gone"
  fi
  tail -5 "$E2E_XVFB_LOG"
}

e2e_await_window() {  # e2e_await_window SECONDS TITLE_REGEX: prints the first visible window
  # whose title matches, or nothing after SECONDS. A window that goes away while xdotool walks the
  # tree (the toolkit's short-lived helper windows at start) ends that search with an X error;
  # the window is then searched for again.
  local deadline=$((SECONDS + $1)) found=
  while [ "$SECONDS" -lt "$deadline" ]; do
    found=$(xdotool search --onlyvisible --name "$2" 2> /dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.05
  done
  echo "$found"
}

e2e_descendants() {  # e2e_descendants PID: the pids of PID's children, theirs, and so on
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    e2e_descendants "$child"
  done
}

e2e_await_exit() {  # e2e_await_exit SECONDS PID...: waits until none of the processes runs
  local tries=$(($1 * 10)) p alive
  shift
  while [ "$tries" -gt 0 ]; do
    alive=
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && return 0
    tries=$((tries - 1))
    sleep 0.1
  done
  return 1
}

e2e_close_window() {  # e2e_close_window WINDOW_ID: asks the window to close, as a window manager's
  # close button does (WM_DELETE_WINDOW); Xvfb runs no window manager to do it.
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("e2e_close_window: cannot open the display")
window = int(sys.argv[1], 0)
event = XEvent()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
if not x.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
    sys.exit("e2e_close_window: XSendEvent failed")
x.XFlush(display)
x.XCloseDisplay(display)
PY
}

e2e_need() {  # e2e_need TOOL...: exits 1 naming the first tool that is not installed
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null && continue
    echo "$(basename "$0" .sh): $tool is missing (scripts/setup.sh installs it)"
    exit 1
  done
}

E2E_PIDS=()
e2e_track() {  # e2e_track PID...: processes the exit trap ends, with all they started
  E2E_PIDS+=("$@")
}

e2e_start() {  # e2e_start NAME: sets work, app_data, E2E_NAME; see above
  E2E_NAME=$1
  work=$(mktemp -d)
  trap e2e_end EXIT
  e2e_environment "$work"
  app_data="$XDG_DATA_HOME/com.tavlo"
  if [ -n "${artifacts:-}" ]; then mkdir -p "$artifacts"; fi
  e2e_xvfb "$work"
}

e2e_end() {  # the exit trap of e2e_start
  # What still runs (an application a failed check left open, a site, a relay, a watcher) goes
  # first, its children too (a timeout's application, the web engine's helpers): nothing of
  # this run writes into $work while it is copied or removed, or outlives the run.
  # Only a process that is still this script's child: the pid of one already waited for may be
  # another program's by now.
  local p all=()
  for p in "${E2E_PIDS[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2> /dev/null | tr -d ' ')" = "$$" ] || continue
    disown "$p" 2> /dev/null || true  # no "Killed" line for it after the summary
    # shellcheck disable=SC2207
    all+=($(e2e_descendants "$p") "$p")
  done
  if [ "${#all[@]}" -gt 0 ]; then
    kill -9 "${all[@]}" 2> /dev/null || true
    e2e_await_exit 5 "${all[@]}" || true
  fi
  if [ -n "${KEEP_E2E_LOGS:-}" ]; then
    rm -rf "/tmp/$E2E_NAME-last"
    cp -r "$work" "/tmp/$E2E_NAME-last"
  fi
  if [ -n "$E2E_XVFB_PID" ]; then kill "$E2E_XVFB_PID" 2> /dev/null || true; fi
  E2E_XVFB_PID=
  rm -rf "$work"
}

e2e_garden() {  # e2e_garden: the Garden in a folder of its own, $garden, that can be moved away
  garden="$work/garden"
  mkdir -p "$app_data" "$garden/notes"
  printf 'version: 2\nkind: filesystem\npath: %s\n' "$garden" > "$app_data/garden-location.yaml"
}

e2e_js() {  # e2e_js NAME TEXT: writes TEXT as $work/NAME.js (a page script's prelude); prints it
  printf '%s\n' "$2" > "$work/$1.js"
  echo "$work/$1.js"
}

# Starts the application BINARY in the background with the page scripts FILE... (concatenated) as
# TAVLO_E2E_SCRIPT, at most SECONDS (0: no limit, and $app_pid is the application itself). Sets
# report ($work/report-NAME.txt), app_log ($work/app-NAME.log) and app_pid.
e2e_start_app() {  # e2e_start_app NAME BINARY SECONDS FILE...
  local name=$1 bin=$2 seconds=$3
  shift 3
  cat "$@" > "$work/script-$name.js"
  report="$work/report-$name.txt"
  app_log="$work/app-$name.log"
  : > "$report"
  if [ "$seconds" = 0 ]; then
    TAVLO_E2E_SCRIPT="$work/script-$name.js" TAVLO_E2E_REPORT="$report" "$bin" > "$app_log" 2>&1 &
  else
    TAVLO_E2E_SCRIPT="$work/script-$name.js" TAVLO_E2E_REPORT="$report" timeout "$seconds" "$bin" \
      > "$app_log" 2>&1 &
  fi
  app_pid=$!
  e2e_track "$app_pid"
}

# One run of the application (e2e_start_app) whose page requests HANDLER carries out (see
# e2e_serve) until it ends; then prints the report (but the requests, and the reports named in
# E2E_UNPRINTED, "a|b") and checks that the exit status is STATUS. Sets report, app_log, rc.
e2e_run() {  # e2e_run NAME STATUS BINARY SECONDS HANDLER FILE...
  local name=$1 status=$2 bin=$3 seconds=$4 handler=$5
  shift 5
  e2e_start_app "$name" "$bin" "$seconds" "$@"
  e2e_serve "$app_pid" "$report" "$handler"
  rc=0
  wait "$app_pid" || rc=$?
  echo "--- run $name (exit $rc)"
  grep -v -E "\"name\":\"(do${E2E_UNPRINTED:+|$E2E_UNPRINTED})\"" "$report" || true
  expect "run $name: the application's exit status" "$status" "$rc"
  if [ "$rc" != "$status" ]; then tail -20 "$app_log"; fi
}

e2e_scenario() {  # e2e_scenario BINARY SECONDS HANDLER FILE...: the one run, ending with status 0
  e2e_run scenario 0 "$@"
}

e2e_passed() {  # e2e_passed NAME...: the page reported each NAME as passed in $report
  local name
  for name in "$@"; do page_passed "$name" "$report"; done
}

e2e_no_failed_check() {  # e2e_no_failed_check [LABEL [REPORT...]]: no check there failed
  local label=${1:-the page reported no failed check}
  shift || true
  [ "$#" -gt 0 ] || set -- "$report"
  expect "$label" "" "$(grep -hE '"ok":false' "$@" || true)"
}

e2e_no_console_errors() {  # e2e_no_console_errors: no application log of this run holds one
  expect "the page logged no errors" "" "$(grep -h "CONSOLE ERROR" "$work"/app-*.log || true)"
}

e2e_screenshot() {  # e2e_screenshot NAME [WINDOW]: the screen (or WINDOW) as $artifacts/NAME.png
  # The last run's picture goes first, so that a screenshot that failed is seen as missing. The
  # X dump stays as $work/NAME.xwd for pixel checks.
  rm -f "$artifacts/$1.png"
  if [ -n "${2:-}" ]; then
    xwd -id "$2" -silent > "$work/$1.xwd"
  else
    xwd -root -silent > "$work/$1.xwd"
  fi && python3 "$(dirname "${BASH_SOURCE[0]}")/../e2e/ui_xwd_to_png.py" "$work/$1.xwd" "$artifacts/$1.png"
}

e2e_app_window() {  # e2e_app_window: the application's visible window
  xdotool search --onlyvisible --classname tavlo | head -1
}

# The page asks for what only the outside can do (real pointer and key input through xdotool,
# taking the keyboard focus from the window and giving it back, changing files) with report lines
# named "do" whose detail is the request: words without quotes. e2e_serve runs HANDLER WORD...
# once for each, in order, until process PID ends; e2e_input_request is the handler for input.
e2e_serve() {  # e2e_serve PID REPORT HANDLER
  local pid=$1 report=$2 handler=$3 served=0 requests words
  while kill -0 "$pid" 2>/dev/null; do
    mapfile -t requests < <(sed -n 's/^page {"detail":"\([^"]*\)","name":"do".*/\1/p' "$report")
    while [ "$served" -lt "${#requests[@]}" ]; do
      read -r -a words <<<"${requests[$served]}"
      "$handler" "${words[@]}" || echo "request failed: ${requests[$served]}"
      served=$((served + 1))
    done
    sleep 0.03
  done
}

e2e_input_request() {  # e2e_input_request WORD...: the requests every page script may make
  case $1 in
    xdo) shift; xdotool "$@" ;;
    # No window manager runs: the keyboard focus goes to the root window, then back to the
    # application's window.
    focus-away) xdotool windowfocus "$(xdotool search --maxdepth 0 --name '' | head -1)" ;;
    focus-back) xdotool windowfocus "$(e2e_app_window)" ;;
    screenshot) e2e_screenshot "$2" ;;                 # screenshot NAME: the whole screen
    resize) xdotool windowsize "$(e2e_app_window)" "$2" "$3" ;;  # resize WIDTH HEIGHT
    close-window) e2e_close_window "$(e2e_app_window)" ;;
    # The application itself, not the timeout that runs it (which would go on waiting), with
    # SIGKILL; its pids are kept in $work/killed.
    kill)
      pgrep -P "$app_pid" > "$work/killed" || true
      # shellcheck disable=SC2046
      kill -9 $(cat "$work/killed") ;;
    *) echo "unknown request: $*"; return 1 ;;
  esac
}

e2e_site_dir() {  # e2e_site_dir: $site_dir ($work/site) for a loopback site's files, holding
  # img.png, a 1x1 PNG for its pages
  site_dir="$work/site"
  mkdir -p "$site_dir"
  base64 -d > "$site_dir/img.png" <<< \
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
}

# Serves the files under ROOT on 127.0.0.1 at a free port (tests/support/loopback_site.py),
# logging each request's path and Cookie header to LOG; sets site (its address) and site_pid.
e2e_loopback_site() {  # e2e_loopback_site ROOT LOG
  : > "$2"
  python3 "$(dirname "${BASH_SOURCE[0]}")/loopback_site.py" "$1" "$work/site.port" "$2" &
  site_pid=$!
  e2e_track "$site_pid"
  e2e_await_file "$work/site.port" 30 "the loopback site"
  site="http://127.0.0.1:$(cat "$work/site.port")"
}

# ---- runs driven from here: the page script only reports its state ----
# The page script reports what it shows as reports named "state" (e2e.reportStates in
# page_helpers.js); the runner presses keys and clicks with xdotool and waits for the state.

run=0
# Starts the application with the page scripts FILE... and waits for its window; sets run (the
# runs so far), pid (the application), report and window. Without a window the run fails there.
e2e_launch() {  # e2e_launch FILE...: uses $bin
  run=$((run + 1))
  e2e_start_app "$run" "$bin" 0 "$@"
  pid=$app_pid
  window=$(e2e_await_window 20 '^Tavlo$')
  if [ -z "$window" ]; then
    tail -20 "$app_log"
    e2e_xvfb_state
    assert_fail "run $run: the window appeared"
    finish "$E2E_NAME"
  fi
}

e2e_focus() {  # e2e_focus: the keyboard focus to the window (no window manager gives it)
  timeout 5 xdotool windowfocus --sync "$window" 2> /dev/null || true
}

page() {  # page EXPR: the value of the Python expression EXPR over the last state `s`
  python3 "$(dirname "${BASH_SOURCE[0]}")/page_state.py" "$report" 0 "$1"
}

await() {  # await NAME SECONDS EXPR: passes once EXPR holds in the page's last reported state
  local out status=0
  out=$(python3 "$(dirname "${BASH_SOURCE[0]}")/page_state.py" "$report" "$2" "$3") || status=$?
  if [ "$status" = 0 ]; then assert_pass "$1"; else assert_fail "$1" "waited ${2}s for: $3" "$out"; fi
}

still() {  # still NAME SECONDS EXPR: EXPR holds all along SECONDS (sampled), and at their end
  local out status=0 end=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$end" ]; do
    out=$(page "bool($3)") || status=$?
    [ "$out" = true ] || { status=1; break; }
    sleep 0.2
  done
  if [ "$status" = 0 ]; then assert_pass "$1"; else assert_fail "$1" "stopped holding: $3" "$(page 's')"; fi
}

settled() {  # settled EXPR SECONDS: waits until EXPR's value (not null) reads the same for 0.3 s
  # (a list filling in, a scroll or a layout coming to rest); status 1 when it never did.
  local deadline=$((SECONDS + $2)) now before= same=0
  while [ "$SECONDS" -le "$deadline" ]; do
    now=$(page "$1")
    if [ "$now" != null ] && [ "$now" = "$before" ]; then
      same=$((same + 1))
      [ "$same" -ge 2 ] && return 0
    else
      same=0
    fi
    before=$now
    sleep 0.15
  done
  return 1
}

keys() { xdotool key --delay "${E2E_KEY_DELAY:-60}" "$@"; }  # keys NAME...: real key presses
type_text() { xdotool type --delay 25 -- "$1"; }           # type_text TEXT: real typing
js_string() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

click_on() {  # click_on RECT_EXPR [X_EXPR]: a real click in the rect (x y w h) EXPR names, at
  # X_EXPR over r (the middle unless given) and halfway down; the page starts at the window's
  # top left corner (the menu bar is hidden).
  local at
  at=$(page "(lambda r: '%d %d' % (${2:-r['x'] + r['w'] // 2}, r['y'] + r['h'] // 2))($1)")
  [ "$at" != null ] || { assert_fail "click on $1" "the page shows no such element"; return 0; }
  xdotool mousemove --window "$window" ${at% *} ${at#* } click 1
}

# Closes the window as its close button would; when the closing flow's dialog offers "Close
# anyway" (sync could not finish), that is clicked. Then waits for the application and for the
# web engine's helpers, which outlive the window: a restart a moment later would find its web
# storage still held by the last run's.
e2e_close_app() {  # e2e_close_app NAME: NAME labels the check of the exit status
  local helpers rc=0 _
  helpers=$(e2e_descendants "$pid")
  e2e_close_window "$window"
  for _ in $(seq 100); do
    kill -0 "$pid" 2> /dev/null || break
    if [ "$(page 'any(b["label"] == "Close anyway" for b in (s.get("dialog") or {}).get("buttons", []))')" = true ]; then
      click_on '[b["rect"] for b in s["dialog"]["buttons"] if b["label"] == "Close anyway"][0]' \
        "r['x'] + min(r['w'] // 2, 40)"
      sleep 0.3
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2> /dev/null; then kill -9 "$pid"; rc=timeout; fi
  wait "$pid" || rc=$?
  pid=
  expect "$1: the application closed with status 0" 0 "$rc"
  # shellcheck disable=SC2086
  e2e_await_exit 10 $helpers || true
}
