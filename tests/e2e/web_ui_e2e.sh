#!/usr/bin/env bash
# End-to-end test of the browser pane, the palette and the web page view of the real UI under
# Xvfb, on a loopback site that logs every request:
#   web_ui_e2e.sh TAVLO_BINARY TAVLO_INVOKE ARTIFACT_DIR
# 1. Ctrl+L, the site's address typed and Enter (real keys): the page shows in the pane and the
#    native view covers exactly the pane's content area, also after the window is resized (read
#    back through the shell's e2e hook); a real click on a link navigates; Ctrl+L inside the page
#    opens the palette and hides the view. "Save page" saves it (list_web_pages lists it,
#    open_web_page says saved); "Read Markdown" shows its text; an edit typed with real keys is
#    saved within a second. A hostile page, not saved: its markup title shows as text, its
#    "Cached page" (the automatic cache) runs no script and the site sees no request while it
#    shows. Closing the window on the
#    browser page captures the page, then the application ends.
# 2. With the Garden moved away the edit cannot be saved; the application is killed (SIGKILL).
# 3. Restarted with the Garden back: the edit comes back as the recovered draft.
# Keeps ARTIFACT_DIR/web-pane.png.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 invoke=$2 artifacts=${3:-$(dirname "$1")/../artifacts}
e2e_need xdotool
e2e_start web-ui
# The Garden is a folder of its own, so that it can be moved away while the application runs.
e2e_garden

e2e_site_dir
# page.html is larger than the pane, so the view must not take its content's size.
python3 - "$site_dir" <<'PY'
import base64, sys, pathlib
d = pathlib.Path(sys.argv[1])
png = (d / 'img.png').read_bytes()
(d / 'page.html').write_text('''<!doctype html><html><head><title>Fixture page</title></head><body>
<a id="go" style="position:absolute;left:20px;top:20px;width:200px;height:40px;display:block"
   href="page.html?a=1&amp;b=%C3%A9">next</a>
<p style="margin-top:120px">Some article text for the capture, with an image.</p><img src="img.png">
<div style="width:2000px;height:1500px"></div>
</body></html>''')
# A page whose title is markup and whose every script, handler and link would tell: a script
# that ran in the cached copy posts a canary to the window around it.
canary = "top.postMessage('canary-%s','*')"
(d / 'hostile.html').write_text(f'''<!doctype html><html><head>
<title><img src=x onerror="top.postMessage('canary-title','*')"><b>Bold</b></title>
<link rel="stylesheet" href="hostile.css"><link rel="icon" href="icon.png">
</head><body onload="{canary % 'onload'}">
<p>Hostile article text.</p>
<script>{canary % 'script'}</script>
<img src="img.png" onload="{canary % 'img'}" srcset="img.png?srcset 2x">
<img src="data:image/png;base64,{base64.b64encode(png).decode()}" onload="{canary % 'data-img'}">
<iframe src="framed.html"></iframe><object data="framed.html?object"></object>
<form action="form"><button formaction="formaction">go</button></form>
<a href="elsewhere.html" ping="ping">a link</a>
<svg><a href="svg-link.html"><text y="20">svg link</text></a></svg>
</body></html>''')
(d / 'hostile.css').write_text('body{background:url(hostile-bg.png)}')
(d / 'framed.html').write_text(f'<!doctype html><script>{canary % "frame"}</script>')
(d / 'closing.html').write_text('<!doctype html><title>Closing page</title><p>Text captured while closing.</p>')
PY
e2e_loopback_site "$site_dir" "$work/site.log"

web_request() {
  case $1 in
    log-mark) wc -l < "$work/site.log" > "$work/mark-$2" ;;
    note-id) echo "$2" > "$work/page-id" ;;
    garden-away) mv "$garden" "$work/garden-away" ;;
    *) e2e_input_request "$@" ;;
  esac
}

# run_app RUN STATUS [PAGE_ID]: one run of the application with web_ui.js; sets report and rc.
run_app() {
  e2e_run "$1" "$2" "$bin" 120 web_request \
    "$(e2e_js "prelude-$1" "window.__E2E_SITE__ = '$site'; window.__E2E_RUN__ = '$1'; window.__E2E_PAGE_ID__ = '${3:-}';")" \
    "$here/page_helpers.js" "$here/web_ui.js"
}
no_failed_check() { e2e_no_failed_check "run $1: the page reported no failed check"; }

# ---- 1. browsing, saving, editing, the hostile page, closing ----
run_app browse 0
e2e_passed workspace-ready palette-opens-page pane-title view-covers-pane \
  view-covers-pane-after-resize link-click-navigates ctrl-l-in-page-palette \
  ctrl-l-in-page-hides-view palette-closed-view-back save-page-saved read-markdown-text \
  hidden-on-web-page edit-saved-within-second hostile-opened hostile-title-pane-text \
  hostile-title-heading-text cached-frame-shows-page cached-frame-sandboxed cached-no-script-ran \
  closing-page-opened
no_failed_check browse
check_that "screenshot $artifacts/web-pane.png" test -s "$artifacts/web-pane.png"
echo "--- site requests"; cut -f1 "$work/site.log"
expect "the site saw no request while the cached page showed" \
  "$(cat "$work/mark-before-cached" 2>/dev/null || echo none)" "$(cat "$work/mark-after-cached" 2>/dev/null)"

page_id=$(cat "$work/page-id" 2>/dev/null || echo none)
listed=$("$invoke" --app-data "$app_data" list_web_pages)
expect_has "list_web_pages lists the saved page" "\"id\":\"$page_id\"" "$listed"
saved=$("$invoke" --app-data "$app_data" open_web_page "{\"request\":{\"id\":\"$page_id\"}}")
expect_has "open_web_page: saved" '"saved":true' "$saved"
expect_has "open_web_page: the edit" "typed-edit-one" "$saved"
closing_id=$(python3 -c 'import json,sys; print(next((p["id"] for p in json.loads(sys.argv[1])["pages"] if p["url"].endswith("/closing.html")), "none"))' "$listed")
closing=$("$invoke" --app-data "$app_data" open_web_page "{\"request\":{\"id\":\"$closing_id\"}}" 2>&1 || true)
expect_has "closing the window captured the browser's page" "Text captured while closing" "$closing"

# ---- 2. the Garden away: the edit fails to save; SIGKILL ----
# Killed (SIGKILL) once the save failed.
run_app away 137 "$page_id"
e2e_passed workspace-ready saved-page-opened away-save-fails
no_failed_check away
mv "$work/garden-away" "$garden"

# ---- 3. restarted: the edit is the recovered draft ----
run_app recover 0 "$page_id"
e2e_passed workspace-ready saved-page-opened recovered-draft recovered-draft-pending
no_failed_check recover
finish "web UI e2e"
