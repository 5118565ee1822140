#!/usr/bin/env bash
# Runs every benchmark program built into BUILD/bin (named bench_*), Vimo against Yjs and
# Automerge under node (bench/vimo/peers/run.sh, about a minute; it runs bench_vimo_traces), then
# the note editor against a plain CodeMirror page and the palette against its floor under Xvfb
# (bench/ui/run.sh, some minutes) when its program is built, typing in the real window against the same page and a bare textarea
# (bench/ui/typing/run.sh, a few minutes), and the web page view and browser against bare WebKitGTK
# (bench/ui/web_run.sh).
set -euo pipefail
build=${1:-build}
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = bench_vimo_traces ] && continue
  echo "== $(basename "$b")"
  "$b"
done
if [ -x "$build/bin/bench_vimo_traces" ]; then
  echo "== Vimo / Yjs / Automerge (bench/vimo/peers/run.sh)"
  bash "$(dirname "$0")/vimo/peers/run.sh" "$build"
fi
if [ -x "$build/bin/editor_page" ]; then
  echo "== note editor / plain CodeMirror, palette / its floor (bench/ui/run.sh)"
  bash "$(dirname "$0")/ui/run.sh" "$build"
fi
if [ -x "$build/bin/typing_probe" ]; then
  echo "== typing in the window / plain CodeMirror and a bare textarea (bench/ui/typing/run.sh)"
  bash "$(dirname "$0")/ui/typing/run.sh" "$build"
fi
if [ -x "$build/bin/web_floor" ]; then
  echo "== web page view and browser / bare WebKitGTK (bench/ui/web_run.sh)"
  bash "$(dirname "$0")/ui/web_run.sh" "$build"
fi
