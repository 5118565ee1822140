#!/usr/bin/env bash
# Start-up to first paint of the packaged page, measured from the launch of the process (before
# exec) to two animation frames after the page's load, over N runs under Xvfb.
#   bench/shell/startup.sh [build/bin/tavlo] [runs]
# Prints each run and the median in milliseconds.
set -euo pipefail
bin=${1:-build/bin/tavlo}
runs=${2:-5}
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-1}
export LIBGL_ALWAYS_SOFTWARE=${LIBGL_ALWAYS_SOFTWARE:-1}
cat > /tmp/tavlo-startup-run.sh <<'INNER'
#!/usr/bin/env bash
# Inside one X server: launch, read the realtime stamp of the first paint, print the difference.
bin=$1; runs=$2
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  line=$(TAVLO_TRACE_STARTUP=exit "$bin" 2>&1 | grep "first paint")
  paint=$(echo "$line" | sed -E 's/.*realtime ([0-9]+)\.([0-9]+).*/\1\2/')
  inproc=$(echo "$line" | sed -E 's/.*first paint ([0-9.]+) ms.*/\1/')
  echo "run $i: $(( (paint - start) / 1000000 )) ms from launch ($inproc ms from main)"
done
INNER
xvfb-run -a -s "-screen 0 1024x768x24" bash /tmp/tavlo-startup-run.sh "$bin" "$runs" | tee /tmp/tavlo-startup.txt
sort -t: -k2 -n <(sed -E 's/run [0-9]+: ([0-9]+) ms.*/x: \1/' /tmp/tavlo-startup.txt) |
  awk -F': ' '{v[NR]=$2} END {print "median: " v[int((NR+1)/2)] " ms over " NR " runs"}'
