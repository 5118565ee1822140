#!/usr/bin/env bash
# Vimo beside Yjs and Automerge on the recorded editing traces (peers.mjs). Installs the pinned
# peers with `npm ci` from the npm cache under ~/.cache/tavlo/npm when node_modules does not match
# package-lock.json, then runs ours and theirs in one run and prints the ratios.
#   bench/vimo/peers/run.sh [BUILD] [peers.mjs options: --runs N, --smoke, --concurrent ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
bin="$build/bin/bench_vimo_traces"
[ -x "$bin" ] || { echo "bench/vimo/peers: build bench_vimo_traces in $build first" >&2; exit 1; }
command -v npm > /dev/null || { echo "bench/vimo/peers: node and npm are needed (apt-get install nodejs npm)" >&2; exit 1; }
installed="$here/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$here/package-lock.json" -nt "$installed" ]; then
  (cd "$here" && npm ci --cache "$HOME/.cache/tavlo/npm" --prefer-offline --no-audit --no-fund)
fi
exec node --expose-gc "$here/peers.mjs" --bin "$bin" "$@"
