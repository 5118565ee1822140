#!/usr/bin/env bash
# Typing in the real window, timed on the screen: the application against a plain CodeMirror 6
# page and a bare <textarea>, each a 1400x900 window in the same Xvfb, alternated run after run.
# A fourth side, the floor, is the plain page with the note's own Markdown language (floor.js):
# the plain page parses CommonMark alone, the application's dialect adds GFM tables, task lists,
# strikethrough, autolinks and front matter, and in a long note that parse is most of a key's cost.
# Keys go in through XTest and are timed until the editor's region of the window changes
# (XGetImage), by typing_probe.c; the pages say where that region is (typing.js).
#   bench/ui/typing/run.sh [BUILD] [RUNS]
# TYPING_SCENES="short" (or "big") measures one of the two notes only; TYPING_SIDES="tavlo" one
# side only (no ratios then), TYPING_SIDES="textarea plain tavlo" leaves the floor out.
# TYPING_BEFORE=PATH adds a side "before": the application binary at PATH (built before a change,
# with the same hooks), measured like "tavlo" in the same X server, so a change is compared with
# what it replaced in one run.
# Two notes: a short one, and a 1 MB one typed at its end. For each side and note:
#   keys:  60 keys (a letter, then BackSpace, in turn) 80 ms apart: press to pixels, median and
#          p95; CPU per key of all the side's processes (the window and its web processes), and of
#          the window process's main thread alone ("main/key": the toolkit's thread, which takes
#          the keys from the X server and forwards them to the page);
#   burst: 547 letters and spaces typed 5 ms apart: from the last key until the region stops
#          changing (no change for 1.5 s).
# Prints each measurement as JSON, then the medians over the runs, the ratios against the plain
# page and met/MISSED against the targets (key to pixel median <= 1.5x and p95 <= 2x the plain
# page, burst on screen <= 500 ms after the last key, CPU per key <= 2x the plain page's), and
# the same ratios against the floor. A missed target is reported, not failed; a side that does
# not start fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
bin="$build/bin/tavlo"
before_bin=${TYPING_BEFORE:-}
probe="$build/bin/typing_probe"
window_bin="$build/bin/typing_window"
esbuild="$root/ui/node_modules/.bin/esbuild"
width=1400
height=900

missing() { echo "bench/ui/typing: $*" >&2; exit 1; }
[ -x "$bin" ] && [ -x "$probe" ] && [ -x "$window_bin" ] ||
  missing "build tavlo, typing_probe and typing_window in $build first"
grep -q '^TAVLO_E2E_HOOKS:BOOL=ON' "$build/CMakeCache.txt" ||
  missing "$build is built without TAVLO_E2E_HOOKS, which the page script needs"
if grep -q '^TAVLO_UI_DIST_DIR:.*placeholder' "$build/CMakeCache.txt"; then
  missing "$build packs the placeholder page; build the UI (make ui) and configure with it"
fi
[ -x "$esbuild" ] || missing "no $esbuild (cd ui && npm ci)"
[ -z "$before_bin" ] || [ -x "$before_bin" ] || missing "TYPING_BEFORE: no program $before_bin"
for tool in Xvfb xdotool; do command -v "$tool" > /dev/null || missing "$tool is not installed"; done

work=$(mktemp -d)
xvfb=
side_pid=
cleanup() {
  [ -n "$side_pid" ] && kill "$side_pid" 2> /dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The pages: the plain CodeMirror page of bench/ui with this script after it, the floor (the same
# page with the note's Markdown language), and the textarea.
mkdir -p "$work/pages"
for page in plain floor; do
  source_js="$here/../plain/plain.js"
  [ "$page" = floor ] && source_js="$here/floor.js"
  NODE_PATH="$root/ui/node_modules" "$esbuild" "$source_js" --bundle --minify \
    --format=iife --log-level=warning --outfile="$work/pages/$page.js"
  sed "s|<script src=\"plain.js\"></script>|<script src=\"$page.js\"></script><script src=\"data.js\"></script><script src=\"typing.js\"></script>|" \
    "$here/../plain/index.html" > "$work/pages/$page.html"
done
cp "$here/textarea.html" "$here/typing.js" "$work/pages/"

# The notes: a short one, and about 1 MB of Markdown; both end with the line typed into.
python3 - "$work" <<'PY'
import json, random, sys
work = sys.argv[1]
start = "Typing starts here: "
rng = random.Random(40)
words = ("garden note draft page idea list task link quiet river stone paper light window "
         "morning letter thread season market bridge").split()
def sentence():
    return " ".join(rng.choice(words) for _ in range(rng.randint(6, 16))).capitalize() + "."
parts, size, n = [], 0, 0
while size < 1_000_000:
    n += 1
    if n % 12 == 1:
        block = "## Section %d" % n
    elif n % 7 == 0:
        block = "\n".join("- [ ] " + sentence() for _ in range(3))
    elif n % 5 == 0:
        block = "\n".join("- " + sentence() for _ in range(4))
    else:
        block = " ".join(sentence() for _ in range(rng.randint(3, 7)))
    parts.append(block)
    size += len(block) + 2
notes = {"short": "# A short note\n\n" + start, "big": "\n\n".join(parts) + "\n\n" + start}
for name, text in notes.items():
    with open("%s/note-%s.js" % (work, name), "w") as f:
        f.write("window.__TYPING_NOTE__ = %s;\n" % json.dumps(text))
PY

# One X server for every side; no caret blinks (the toolkit's setting, read by the textarea).
Xvfb -displayfd 5 -screen 0 ${width}x${height}x24 -nolisten tcp -noreset 5> "$work/xvfb.display" \
  > "$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/xvfb.display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/xvfb.display")"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1

burst_text=$(python3 -c '
import random
rng = random.Random(547)
words = "the quick brown fox jumps over a lazy dog while notes keep growing".split()
text = ""
while len(text) < 547:
    text += rng.choice(words) + " "
print(text[:547])')

# find_window NAME: the visible window of that name within 30 s. A window that closes while the
# search walks the tree ends the search with an X error, so it is searched again.
find_window() {
  local found= i
  for i in $(seq 60); do
    found=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.5
  done
  echo "$found"
}

# run_side RUN SCENE SIDE: starts the side, types, prints one JSON line, stops the side.
run_side() {
  local run=$1 scene=$2 side=$3 dir="$work/run$1-$2-$3" ready= win=
  mkdir -p "$dir/home/.config/gtk-3.0"
  printf '[Settings]\ngtk-cursor-blink=false\n' > "$dir/home/.config/gtk-3.0/settings.ini"
  export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/home/.config"
  if [ "$side" = tavlo ] || [ "$side" = before ]; then
    local program=$bin
    [ "$side" = before ] && program=$before_bin
    { echo "window.__TYPING_SIDE__ = 'tavlo';"; cat "$work/note-$scene.js" "$here/typing.js"; } \
      > "$dir/script.js"
    : > "$dir/report.txt"
    TAVLO_E2E_SCRIPT="$dir/script.js" TAVLO_E2E_REPORT="$dir/report.txt" "$program" \
      > "$dir/side.log" 2>&1 &
    side_pid=$!
    win=$(find_window '^Tavlo$')
    [ -n "$win" ] && xdotool windowsize --sync "$win" $width $height 2> /dev/null || true
  else
    cp "$work/note-$scene.js" "$work/pages/data.js"
    echo "window.__TYPING_SIDE__ = '$side';" | cat - "$work/pages/typing.js" > "$work/pages/typing-$side.js"
    sed "s|typing.js|typing-$side.js|" "$work/pages/$side.html" \
      > "$work/pages/$side-$scene.html"
    "$window_bin" "file://$work/pages/$side-$scene.html" $width $height > "$dir/report.txt" 2> "$dir/side.log" &
    side_pid=$!
    win=$(find_window '^typing control$')
  fi
  if [ -z "$win" ]; then
    # A side whose window never showed is stopped too: left running it would load the X server
    # and the machine under the sides after it.
    echo "{\"run\":$run,\"scene\":\"$scene\",\"side\":\"$side\",\"error\":\"no window\"}"
    kill "$side_pid" 2> /dev/null || true
    wait "$side_pid" 2> /dev/null || true
    side_pid=
    return
  fi
  for _ in $(seq 900); do
    ready=$(grep -o '{[^ ]*"name":"ready".*' "$dir/report.txt" | head -1 || true)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  ready=$(python3 -c '
import json, sys
line = sys.argv[1]
if not line:
    print("{}"); sys.exit()
d = json.loads(line)
print(json.dumps(d.get("detail", d)))' "$ready")
  local line view
  line=$(python3 -c 'import json,sys; r=json.loads(sys.argv[1])["regions"]["line"]; print(r["x"],r["y"],r["w"],r["h"])' "$ready" 2> /dev/null || true)
  view=$(python3 -c 'import json,sys; r=json.loads(sys.argv[1])["regions"]["view"]; print(r["x"],r["y"],r["w"],r["h"])' "$ready" 2> /dev/null || true)
  if [ -z "$line" ]; then
    echo "{\"run\":$run,\"scene\":\"$scene\",\"side\":\"$side\",\"error\":$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1][:300]))' "$ready $(tail -3 "$dir/side.log")")}"
  else
    timeout 5 xdotool windowfocus --sync "$win" 2> /dev/null || true
    sleep 1.5
    local keys burst
    # shellcheck disable=SC2086
    keys=$("$probe" keys "$win" $line 60 80 "$side_pid" || true)
    sleep 0.5
    # shellcheck disable=SC2086
    burst=$("$probe" burst "$win" $view 5 1500 "$burst_text" "$side_pid" || true)
    echo "{\"run\":$run,\"scene\":\"$scene\",\"side\":\"$side\",\"keys\":${keys:-null},\"burst\":${burst:-null}}"
  fi
  kill "$side_pid" 2> /dev/null || true
  wait "$side_pid" 2> /dev/null || true
  side_pid=
}

for run in $(seq "$runs"); do
  for scene in ${TYPING_SCENES:-short big}; do
    for side in ${TYPING_SIDES:-textarea plain floor ${before_bin:+before} tavlo}; do
      run_side "$run" "$scene" "$side" | tee -a "$work/results.jsonl"
    done
  done
done

python3 "$here/summarize.py" "$work/results.jsonl"
