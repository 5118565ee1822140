# What the end-to-end scripts (tests/e2e) share, on top of assert.sh: the environment the real
# application needs under Xvfb, and the check on what its page reported.
#
#   source "$here/../support/e2e.sh"
#   e2e_environment "$work"               # a home and data folder of its own under $work
#   page_passed workspace-ready "$report" # the page reported that check as passed
#   e2e_xvfb "$work"                      # an X server of its own (DISPLAY, E2E_XVFB_PID)
#   e2e_close_window "$window_id"         # the window manager's close (WM_DELETE_WINDOW)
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
  local _
  for _ in $(seq 100); do [ -s "$1/xvfb.display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$1/xvfb.display")"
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
