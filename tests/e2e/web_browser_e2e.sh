#!/usr/bin/env bash
# End-to-end test of the embedded browser view in the real window under Xvfb, on a loopback site
# that logs every request:
#   web_browser_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# - "open" and "show" load the page; "web:visited" carries its address and title; "state" is
#   ready, with the idle time of our own script world (the page's own globals do not count);
# - Ctrl+L in the page raises one "web:palette"; a real click on an http link raises
#   "web:navigate" with its absolute address (the UI then opens it: the site's own page, so no
#   request leaves the machine); mailto: and file: links are refused;
# - "capture" runs our capture script (the page's own __tavloCapture cannot forge it);
#   capture_web_page then open_web_snapshot has data: URLs and no placeholder; same-origin
#   resource requests carried the view's cookie;
# - "close", then "state" answers null;
# - hostile pages: a tree 100,000 deep captures or answers an error, never stopping the
#   application; a page that never yields answers "Browser capture timed out" and "close" works.
# Keeps ARTIFACT_DIR/browser.png.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool
e2e_start web-browser

# The site: a page with an image, a stylesheet (with its own url()), links, a cookie, and a
# script in the page's world that tries to forge our capture and idle time.
e2e_site_dir
python3 - "$site_dir" <<'PY'
import sys, pathlib
d = pathlib.Path(sys.argv[1])
png = (d / 'img.png').read_bytes()
(d / 'bg.png').write_bytes(png)
(d / 'style.css').write_text('body{background:url(bg.png)} a{display:block;position:absolute;left:20px;width:200px;height:40px}')
(d / 'page.html').write_text('''<!doctype html><html><head><title>Fixture page</title>
<link rel="stylesheet" href="style.css"></head><body>
<a id="go" style="top:20px" href="page.html?a=1&amp;b=%C3%A9">next</a>
<a id="mail" style="top:80px" href="mailto:someone@example.org">mail</a>
<a id="file" style="top:140px" href="file:///etc/hostname">file</a>
<p style="margin-top:220px">Some article text for the capture, with an image.</p><img src="img.png">
<script>
document.cookie = "session=abc123; path=/";
window.__tavloCapture = () => ({url: "https://forged.example/", title: "forged", markdown: "", html: "", resources: []});
window.__tavloLastInteraction = 1;
</script></body></html>''')
# Hostile pages: a tree 100,000 elements deep built by script, and a page that never yields.
(d / 'deep.html').write_text('''<!doctype html><title>Deep</title><body><script>
let node = document.body;
for (let i = 0; i < 100000; i++) { const c = document.createElement('div'); node.appendChild(c); node = c; }
node.textContent = 'bottom';
</script></body>''')
# The loop starts when the scenario moves to the fragment "#spin" (a same-document navigation),
# so the page is seen complete first however slow the machine is.
(d / 'busy.html').write_text('''<!doctype html><title>Busy</title><body><p>busy</p><script>
addEventListener('hashchange', () => { if (location.hash === '#spin') for (;;) {} });
</script></body>''')
PY
e2e_loopback_site "$site_dir" "$work/site.log"

# Requests: real input anywhere on the screen ("xdo-view": the view gets no page events, so the
# window is found by its class), and those of every page script.
browser_request() {
  case $1 in
    xdo-view)
      shift
      local X Y WIDTH HEIGHT SCREEN WINDOW
      eval "$(xdotool getwindowgeometry --shell "$(e2e_app_window)")"
      xdotool mousemove $((X + $2)) $((Y + $3)) "${@:4}" ;;
    *) e2e_input_request "$@" ;;
  esac
}

e2e_scenario "$bin" 90 browser_request "$(e2e_js prelude "window.__E2E_SITE__ = '$site';")" \
  "$here/page_helpers.js" "$here/web_browser.js"

e2e_passed workspace-ready open-answers-empty-object visited-event visited-title state-ready \
  state-idle-own-world ctrl-l-palette ctrl-l-no-navigation link-navigate-event link-opened-by-ui \
  mailto-refused file-refused capture-real-page capture-placeholders capture-saved \
  snapshot-inlined close-then-null deep-page-capture busy-page-loaded busy-page-timeout \
  busy-page-closed
e2e_no_failed_check "scenario: the page reported no failed check"
echo "--- site requests"; cat "$work/site.log"
expect_has "the capture fetched the stylesheet's own image" "/bg.png" "$(cat "$work/site.log")"
fetched_with_cookie=$(grep -c $'\tsession=abc123' "$work/site.log" || true)
check_that "same-origin requests carried the view's cookie" test "$fetched_with_cookie" -ge 1
check_that "screenshot $artifacts/browser.png" test -s "$artifacts/browser.png"
finish "web browser e2e"
