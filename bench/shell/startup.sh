#!/usr/bin/env bash
# Start-up to first paint, measured from the launch of the process (before exec) to two animation
# frames after the page's load, over N runs under Xvfb: the application (packaged UI) and, in the
# same X server and alternating with it, the platform's floor (bench/shell/webkit_floor.c: a bare
# GTK + WebKitGTK window showing one line of HTML).
#   bench/shell/startup.sh [build/bin/tavlo] [runs]
# Prints each run, both medians in milliseconds and their ratio.
set -euo pipefail
bin=${1:-build/bin/tavlo}
runs=${2:-5}
floor="$(dirname "$bin")/webkit_floor"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/run.sh" <<'INNER'
#!/usr/bin/env bash
# Inside one X server: launch, read the realtime stamp of the first paint, print the difference.
bin=$1; floor=$2; runs=$3
measure() {  # measure NAME PROGRAM
  local start line paint
  start=$(date +%s%N)
  line=$(TAVLO_TRACE_STARTUP=exit "$2" 2>&1 | grep "first paint")
  paint=$(echo "$line" | sed -E 's/.*realtime ([0-9]+)\.([0-9]+).*/\1\2/')
  echo "$1 $(( (paint - start) / 1000000 ))"
}
for i in $(seq "$runs"); do
  measure tavlo "$bin"
  [ -x "$floor" ] && measure floor "$floor"
done
INNER
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/run.sh" "$bin" "$floor" "$runs" > "$work/times"
median() { grep "^$1 " "$work/times" | awk '{print $2}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "tavlo (ms from launch): $(grep '^tavlo ' "$work/times" | awk '{print $2}' | tr '\n' ' ')"
app=$(median tavlo)
echo "median: $app ms over $runs runs"
if grep -q '^floor ' "$work/times"; then
  echo "platform floor (ms from launch): $(grep '^floor ' "$work/times" | awk '{print $2}' | tr '\n' ' ')"
  base=$(median floor)
  echo "floor median: $base ms; tavlo / floor: $(awk -v a="$app" -v b="$base" 'BEGIN {printf "%.2f", a / b}')x"
fi
