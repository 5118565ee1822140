#!/usr/bin/env bash
# Where the note editor's time goes inside WebKit (see breakdown/breakdown.ts): the plain editor
# and the note page's editor replay the editing trace and type on the 1 MB note in editor_page,
# with their plugins, DOM update and measure cycle timed apart. Prints one JSON object.
#   bench/ui/breakdown.sh [BUILD]
# TAVLO_BENCH_TRACE_PATCHES=N replays only the trace's first N patches (default 10000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
page="$build/bin/editor_page"
trace="${TAVLO_BENCHDATA_DIR:-$root/../shared/benchdata}/crdt/seph-blog1.json.gz"
esbuild="$root/ui/node_modules/.bin/esbuild"
[ -x "$page" ] || { echo "bench/ui: build editor_page in $build first" >&2; exit 1; }
[ -x "$esbuild" ] || { echo "bench/ui: no $esbuild (cd ui && npm ci)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The page without its own editor: only the element the editors go into.
sed 's|<script src="plain.js"></script>||' "$here/plain/index.html" > "$work/index.html"
NODE_PATH="$root/ui/node_modules" "$esbuild" "$here/breakdown/breakdown.ts" --bundle --format=iife \
  --log-level=error --loader:.css=empty --loader:.ttf=empty --loader:.woff=empty \
  --loader:.woff2=empty --outfile="$work/breakdown.js"
python3 "$here/prepare.py" "$trace" "$work/data.js"
{ echo "window.__BENCH_TRACE_PATCHES__ = ${TAVLO_BENCH_TRACE_PATCHES:-10000};"
  cat "$work/data.js" "$work/breakdown.js"; } > "$work/script.js"
xvfb-run -a -s "-screen 0 1024x768x24" timeout 1800 "$page" "file://$work/index.html" \
  "$work/script.js" 2> /dev/null | grep '^{"side":"breakdown"' | python3 -m json.tool
