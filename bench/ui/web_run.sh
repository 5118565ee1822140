#!/usr/bin/env bash
# The web page view and the browser pane against bare WebKitGTK, under one Xvfb, on a loopback
# site (127.0.0.1 only):
#   1. "Cached page" of a 2 MB page in the automatic cache, from the click to the frame's load
#      and the paint after it, against the same sanitised HTML set as srcdoc of the same sandboxed
#      frame in a bare page (editor_page);
#   2. a second address from the palette's Enter to "web:visited", against a bare web view
#      (web_floor) loading it; and, as the floor of the order the application keeps (the page
#      left is captured before the next address opens), the same bare view calling the capture
#      script before each load (web_floor with the capture script).
# The application side is the real program with the measuring script as TAVLO_E2E_SCRIPT.
#   bench/ui/web_run.sh [BUILD] [RUNS]
# Prints each side's figures, the medians and the ratios against their targets (and, without a
# target, the first "Cached page", which alone sanitises); exits 1 when a side fails (a missed
# target is reported, not failed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
bin="$build/bin/tavlo"
page="$build/bin/editor_page"
floor="$build/bin/web_floor"
capture_script="$here/../../ui/capture/dist/capture.js"

missing() { echo "bench/ui/web: $*" >&2; exit 1; }
[ -x "$bin" ] && [ -x "$page" ] && [ -x "$floor" ] ||
  missing "build tavlo, editor_page and web_floor in $build first"
grep -q '^TAVLO_E2E_HOOKS:BOOL=ON' "$build/CMakeCache.txt" ||
  missing "$build is built without TAVLO_E2E_HOOKS, which the measuring script needs"
if grep -q '^TAVLO_UI_DIST_DIR:.*placeholder' "$build/CMakeCache.txt"; then
  missing "$build packs the placeholder page; build the UI (make ui) and configure with it"
fi
command -v xvfb-run > /dev/null || missing "xvfb-run is not installed"
[ -s "$capture_script" ] || missing "build the UI first (make ui): $capture_script is missing"

work=$(mktemp -d)
mkdir -p "$work/site"
# A 2 MB page made as pages are: mostly markup (nested blocks with classes and styles, inline
# icons, navigation), some text; its Markdown stays within the capture's limit.
python3 - "$work/site" <<'PY'
import pathlib, sys
d = pathlib.Path(sys.argv[1])
parts = ['<!doctype html><html><head><meta charset="utf-8"><title>Big page</title>',
         '<style>body{font:16px/1.5 sans-serif;max-width:760px;margin:auto}.card{padding:4px}</style>',
         '</head><body>']
icon = ('<svg class="icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">'
        '<path d="M1 1h14v14H1z M3 3h10v10H3z" fill="none" stroke="currentColor"/></svg>')
i = 0
while sum(map(len, parts)) < 1_990_000:
    i += 1
    block = (f'<div class="card card-{i % 7}" data-index="{i}" style="margin:2px 0;border:1px solid #eee">'
             f'<div class="card-head"><span class="badge badge-{i % 3}">{icon}</span>'
             f'<h3 class="card-title" id="s{i}">Item {i}</h3></div>'
             f'<div class="card-body"><p class="lead">Short text of item {i}.</p></div>'
             '<nav class="card-actions">'
             + ''.join(f'<span class="action action-{k}" data-k="{k}" role="presentation">{icon}</span>'
                       for k in range(3))
             + '</nav></div>')
    parts.append(block)
parts.append('</body></html>')
(d / 'big.html').write_text(''.join(parts))
(d / 'first.html').write_text('<!doctype html><title>First</title><p>The first page.</p>')
(d / 'second.html').write_text('<!doctype html><title>Second</title><p>The second page.</p>')
(d / 'frame.html').write_text('<!doctype html><title>Frame</title><body></body>')
PY
python3 "$here/../../tests/support/loopback_site.py" "$work/site" "$work/site.port" /dev/null &
site_pid=$!
# BENCH_KEEP=1 keeps the work folder (logs, report) as /tmp/web-bench-last.
trap 'kill $site_pid 2>/dev/null || true; [ -z "${BENCH_KEEP:-}" ] || { rm -rf /tmp/web-bench-last; cp -r "$work" /tmp/web-bench-last; }; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/site.port" ] && break; sleep 0.05; done
site="http://127.0.0.1:$(cat "$work/site.port")"
echo "window.__BENCH__ = {runs: $runs, big: '$site/big.html', first: '$site/first.html', second: '$site/second.html'};" \
  > "$work/bench.js"
{ echo "window.__BENCH_SIDE__ = 'tavlo';"; cat "$work/bench.js" "$here/web_measure.js"; } > "$work/tavlo.js"

cat > "$work/inner.sh" <<'INNER'
#!/usr/bin/env bash
# Inside one X server: the application (which also hands over the sanitised snapshot), then the
# bare frame page with that snapshot, then the bare view's navigations.
set -u
here=$1; work=$2; bin=$3; page=$4; floor=$5; site=$6; runs=$7; capture_script=$8
source "$here/../../tests/support/e2e.sh"
e2e_environment "$work/run"
report="$work/report.txt"
: > "$report"
TAVLO_E2E_SCRIPT="$work/tavlo.js" TAVLO_E2E_REPORT="$report" timeout 600 "$bin" \
  > "$work/tavlo.log" 2>&1 &
pid=$!
for _ in $(seq 3000); do
  grep -q '"name":"bench-result"' "$report" && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.1
done
kill "$pid" 2> /dev/null
wait "$pid" 2> /dev/null
python3 - "$report" "$work" <<'PY'
import json, sys
line = next((l for l in open(sys.argv[1], encoding='utf-8') if '"name":"bench-result"' in l), None)
detail = json.loads(line.split(' ', 1)[1])['detail'] if line else {'side': 'tavlo', 'error': 'no result'}
html = detail.pop('html', '')
with open(f'{sys.argv[2]}/plain.js', 'w', encoding='utf-8') as out:
    out.write("window.__BENCH_SIDE__ = 'plain';\n")
    out.write(f'window.__BENCH_HTML__ = {json.dumps(html)};\n')
print(json.dumps(detail))
PY
[ -s "$work/plain.js" ] || tail -5 "$work/tavlo.log" >&2
cat "$work/bench.js" "$here/web_measure.js" >> "$work/plain.js"
timeout 300 "$page" "$site/frame.html" "$work/plain.js" 2> "$work/plain.log" |
  grep '^{"side":"plain"' || echo '{"side":"plain","error":"no frame result"}'
timeout 300 "$floor" "$site/first.html" "$site/second.html" "$runs" 2> "$work/floor.log" ||
  echo '{"side":"plain","error":"no navigation result"}'
timeout 300 "$floor" "$site/first.html" "$site/second.html" "$runs" "$capture_script" \
  2>> "$work/floor.log" || echo '{"side":"plain","error":"no capture-first navigation result"}'
INNER
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/inner.sh" "$here" "$work" "$bin" "$page" \
  "$floor" "$site" "$runs" "$capture_script" > "$work/results.jsonl"
cat "$work/results.jsonl"
python3 - "$work/results.jsonl" <<'PY'
import json, statistics, sys
tavlo, plain, failed = {}, {}, False
for line in open(sys.argv[1], encoding='utf-8'):
    if not line.strip():
        continue
    r = json.loads(line)
    if r.get('error'):
        print(f"FAIL {r['side']}: {r['error']}")
        failed = True
    (tavlo if r['side'] == 'tavlo' else plain).update(r)
# The first "Cached page" sanitises the snapshot; later ones show the sanitised copy again, so the
# median is the reopening. The first is shown apart, against the same plain frame.
if tavlo.get('cachedMs'):
    tavlo['cachedFirstMs'] = tavlo['cachedMs'][:1]
if plain.get('cachedMs'):
    plain['cachedFirstMs'] = plain['cachedMs']
FIGURES = [('cachedMs', '"Cached page", 2 MB snapshot (ms)', 1.5),
           ('cachedFirstMs', '  its first opening (ms)', None),
           ('snapshotMs', '  of which open_web_snapshot (ms)', None),
           ('navMs', 'palette Enter to web:visited (ms)', 1.3),
           ('captureMs', '  of which taking the page left (ms)', None)]
print(f"\nweb page view and browser / bare WebKitGTK, medians of {len(tavlo.get('navMs', []))} run(s):")
print(f"{'':36}{'tavlo':>10}{'plain':>10}{'ratio':>8}  target")
for key, label, target in FIGURES:
    if target is None and key in tavlo:
        app = statistics.median(tavlo[key])
        bare = statistics.median(plain[key]) if plain.get(key) else None
        print(f'{label:36}{app:10.1f}' + (f'{bare:10.1f}{app / bare:7.2f}x' if bare else ''))
        continue
    if key not in tavlo or key not in plain:
        print(f'{label:36}  missing')
        failed = True
        continue
    app, bare = statistics.median(tavlo[key]), statistics.median(plain[key])
    ratio = app / bare if bare else float('inf')
    print(f"{label:36}{app:10.1f}{bare:10.1f}{ratio:7.2f}x  <= {target}x {'pass' if ratio <= target else 'MISSED'}")
# Opening another address captures the page left first: the bare view doing the same (the
# capture script called, then the next address loaded) is the least that order allows.
if plain.get('captureFirstMs') and plain.get('navMs'):
    bare = statistics.median(plain['navMs'])
    first = statistics.median(plain['captureFirstMs'])
    capture = statistics.median(plain['pageCaptureMs'])
    print(f"{'bare view, capture first (ms)':36}{first:10.1f}{bare:10.1f}{first / bare:7.2f}x")
    print(f"{'  of which the capture (ms)':36}{capture:10.1f}")
    if tavlo.get('navMs'):
        app = statistics.median(tavlo['navMs'])
        print(f"{'palette Enter / bare capture first':36}{app:10.1f}{first:10.1f}{app / first:7.2f}x")
if tavlo.get('navMissed'):
    print(f"FAIL tavlo: no web:visited within 20 s for {json.dumps(tavlo['navMissed'])}")
    failed = True
sys.exit(1 if failed else 0)
PY
