# What the end-to-end scripts (tests/e2e) share, on top of assert.sh: the environment the real
# application needs under Xvfb, and the check on what its page reported.
#
#   source "$here/../support/e2e.sh"
#   e2e_environment "$work"               # a home and data folder of its own under $work
#   page_passed workspace-ready "$report" # the page reported that check as passed
#   e2e_xvfb "$work"                      # an X server of its own (DISPLAY, E2E_XVFB_PID)
#   e2e_find_window '^Tavlo$'             # the visible window of that name (20 s at most)
#   e2e_close_window "$window_id"         # the window manager's close (WM_DELETE_WINDOW)
#   e2e_start ui-e2e                      # $work, the environment, $app_data and an Xvfb
#                                         # screen, all gone at exit (KEEP_E2E_LOGS=1 keeps
#                                         # $work as /tmp/ui-e2e-last)
#   e2e_scenario "$bin" 90 handler a.js   # runs the page script, serving its requests; $report
#   e2e_loopback_site DIR "$work/site.log"  # serves DIR on 127.0.0.1; $site, $site_pid
source "$(dirname "${BASH_SOURCE[0]}")/assert.sh"
ASSERT_VERBOSE=1  # the e2e logs list every check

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
  # The server picks a free display number itself, so parallel runs never share one.
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5> "$1/xvfb.display" > "$1/xvfb.log" 2>&1 &
  E2E_XVFB_PID=$!
  # Under load the server can take seconds to start: up to 20 s.
  local _
  for _ in $(seq 400); do [ -s "$1/xvfb.display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$1/xvfb.display")"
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

e2e_find_window() {  # e2e_find_window NAME_REGEX: the visible window of that name, or nothing
  # after 20 s. xdotool gives up on an X error (a window going away while it looks, as under
  # load), so it looks again instead of waiting in one search.
  local found= _
  for _ in $(seq 40); do
    found=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.5
  done
  echo "$found"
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

e2e_start() {  # e2e_start NAME: sets work and app_data; see above
  work=$(mktemp -d)
  E2E_KEEP_AS="/tmp/$1-last"
  trap e2e_end EXIT
  e2e_environment "$work"
  app_data="$XDG_DATA_HOME/com.tavlo"
  e2e_display "$work"
}

e2e_end() {  # the exit trap of e2e_start
  if [ -n "${KEEP_E2E_LOGS:-}" ]; then rm -rf "$E2E_KEEP_AS"; cp -r "$work" "$E2E_KEEP_AS"; fi
  e2e_stop_display
  rm -rf "$work"
}

# Runs the application once with the page scripts FILE... (concatenated) as TAVLO_E2E_SCRIPT,
# at most SECONDS, carrying out the page's requests with HANDLER (see e2e_serve); then prints
# the report and checks the exit status. Sets report (the report file).
e2e_scenario() {  # e2e_scenario BINARY SECONDS HANDLER FILE...
  local bin=$1 seconds=$2 handler=$3 pid rc
  shift 3
  cat "$@" > "$work/script.js"
  report="$work/report.txt"
  : > "$report"
  TAVLO_E2E_SCRIPT="$work/script.js" TAVLO_E2E_REPORT="$report" timeout "$seconds" "$bin" \
    > "$work/app.log" 2>&1 &
  pid=$!
  e2e_serve "$pid" "$report" "$handler"
  rc=0
  wait "$pid" || rc=$?
  echo "--- scenario (exit $rc)"
  grep -v '"name":"do"' "$report" || true
  expect "scenario: application exit status" 0 "$rc"
  if [ "$rc" != 0 ]; then tail -20 "$work/app.log"; fi
}

E2E_XVFB_PID=
e2e_display() {  # e2e_display WORK: an X server of its own (e2e_xvfb); sets DISPLAY, E2E_XVFB_PID
  # A display of our own, so the screen can be grabbed and driven while the application runs.
  e2e_xvfb "$1"
}

e2e_stop_display() {  # e2e_stop_display: ends the Xvfb that e2e_display started
  if [ -n "$E2E_XVFB_PID" ]; then kill "$E2E_XVFB_PID" 2>/dev/null || true; fi
  E2E_XVFB_PID=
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

e2e_input_request() {  # e2e_input_request WORD...: xdo ARGS | focus-away | focus-back
  case $1 in
    xdo) shift; xdotool "$@" ;;
    # No window manager runs: the keyboard focus goes to the root window, then back to the
    # application's window.
    focus-away) xdotool windowfocus "$(xdotool search --maxdepth 0 --name '' | head -1)" ;;
    focus-back) xdotool windowfocus "$(xdotool search --onlyvisible --classname tavlo | head -1)" ;;
    *) echo "unknown request: $*"; return 1 ;;
  esac
}

# Serves the files under ROOT on 127.0.0.1 at a free port (tests/support/loopback_site.py),
# logging each request's path and Cookie header to LOG; sets site (its address) and site_pid.
e2e_loopback_site() {  # e2e_loopback_site ROOT LOG
  local _
  : > "$2"
  python3 "$(dirname "${BASH_SOURCE[0]}")/loopback_site.py" "$1" "$work/site.port" "$2" &
  site_pid=$!
  for _ in $(seq 100); do [ -s "$work/site.port" ] && break; sleep 0.05; done
  site="http://127.0.0.1:$(cat "$work/site.port")"
}
