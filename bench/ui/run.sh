#!/usr/bin/env bash
# The note editor against a plain CodeMirror 6 page (the UI's pinned packages, the Markdown
# language and nothing else), both in a bare-sized WebKitGTK window under one Xvfb, run after run:
#   1. the editing trace seph-blog1 replayed as one transaction per patch (total time; both must
#      end at the trace's final text),
#   2. a generated 1 MB note: opening it (setting the document to the first paint) and key to
#      paint (one character typed, to the paint of the next frame; p95 of 200 keys);
#   3. the palette over 10,000 notes (bench/ui/palette_notes.py, saved with tavlo-invoke before
#      the window opens): a key that completes the query to the paint of its hits, beside its
#      floor in the same run, the preview's 180 ms pause plus the "search" command alone with
#      the same request (bench/ui/palette_measure.js; the application side only).
# The application side is the real program: the measuring script goes in through
# TAVLO_E2E_SCRIPT and uses the note page's own editor, so it measures whatever the note page
# configures in the UI that BUILD packs. The plain side is editor_page (bench/ui/editor_page.c)
# showing plain/index.html, bundled here with the UI's esbuild.
#   bench/ui/run.sh [BUILD] [RUNS]
# TAVLO_BENCH_TRACE_PATCHES=N replays only the trace's first N patches (0: none), to iterate on
# the other figures quickly; the text is then not checked against the trace's final one.
# Prints each run's figures as JSON, the medians and the ratios against their targets; exits 1
# when a side fails or does not end at the trace's text (a missed target is reported, not failed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-1}
bin="$build/bin/tavlo"
invoke="$build/bin/tavlo-invoke"
page="$build/bin/editor_page"
trace="${TAVLO_BENCHDATA_DIR:-$root/../shared/benchdata}/crdt/seph-blog1.json.gz"
esbuild="$root/ui/node_modules/.bin/esbuild"

missing() { echo "bench/ui: $*" >&2; exit 1; }
[ -x "$bin" ] && [ -x "$invoke" ] && [ -x "$page" ] ||
  missing "build tavlo, tavlo-invoke and editor_page in $build first"
grep -q '^TAVLO_E2E_HOOKS:BOOL=ON' "$build/CMakeCache.txt" ||
  missing "$build is built without TAVLO_E2E_HOOKS, which the measuring script needs"
if grep -q '^TAVLO_UI_DIST_DIR:.*placeholder' "$build/CMakeCache.txt"; then
  missing "$build packs the placeholder page; build the UI (make ui) and configure with it"
fi
[ -x "$esbuild" ] || missing "no $esbuild (cd ui && npm ci)"
[ -f "$trace" ] || missing "no editing trace at $trace"
command -v xvfb-run > /dev/null || missing "xvfb-run is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/plain"
cp "$here/plain/index.html" "$work/plain/"
NODE_PATH="$root/ui/node_modules" "$esbuild" "$here/plain/plain.js" --bundle --minify \
  --format=iife --log-level=warning --outfile="$work/plain/plain.js"
python3 "$here/prepare.py" "$trace" "$work/data.js"
python3 "$here/palette_notes.py" 10000 > "$work/palette-notes.txt"
for side in plain tavlo; do
  { echo "window.__BENCH_SIDE__ = '$side';"
    echo "window.__BENCH_TRACE_PATCHES__ = ${TAVLO_BENCH_TRACE_PATCHES:-null};"; cat "$work/data.js" "$here/measure.js"; } \
    > "$work/$side.js"
done

cat > "$work/inner.sh" <<'INNER'
#!/usr/bin/env bash
# Inside one X server, alternating: the plain page, then the application on a fresh data folder,
# then the application on a Garden of 10,000 notes for the palette.
set -u
here=$1; work=$2; bin=$3; page=$4; runs=$5; invoke=$6
source "$here/../../tests/support/e2e.sh"

# app_run SCRIPT NAME SIDE: the application with the measuring script, until it reports; prints
# the result (or an error line for SIDE).
app_run() {
  local report="$work/report-$2.txt" pid line
  : > "$report"
  TAVLO_E2E_SCRIPT="$1" TAVLO_E2E_REPORT="$report" timeout 1800 "$bin" > "$work/$2.log" 2>&1 &
  pid=$!
  for _ in $(seq 18000); do
    grep -q '"name":"bench-result"' "$report" && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  line=$(grep '"name":"bench-result"' "$report" | head -1)
  if [ -n "$line" ]; then
    python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1].split(" ", 1)[1])["detail"]))' "$line"
  else
    echo "{\"side\":\"$3\",\"error\":\"no result\"}"
    tail -5 "$work/$2.log" >&2
  fi
}

for i in $(seq "$runs"); do
  e2e_environment "$work/run$i"
  timeout 1800 "$page" "file://$work/plain/index.html" "$work/plain.js" > "$work/plain$i.log" 2>&1
  grep '^{"side":"plain"' "$work/plain$i.log" || echo '{"side":"plain","error":"no result"}'
  app_run "$work/tavlo.js" "tavlo$i" tavlo
  e2e_environment "$work/palette$i"
  if "$invoke" --app-data "$XDG_DATA_HOME/com.tavlo" --batch < "$work/palette-notes.txt" \
      > "$work/palette-saved$i.txt" 2>&1; then
    app_run "$here/palette_measure.js" "palette$i" palette
  else
    echo '{"side":"palette","error":"the notes could not be saved"}'
    tail -3 "$work/palette-saved$i.txt" >&2
  fi
done
INNER
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/inner.sh" "$here" "$work" "$bin" "$page" \
  "$runs" "$invoke" > "$work/results.jsonl"
cat "$work/results.jsonl"
python3 "$here/summarize.py" "$work/results.jsonl"
