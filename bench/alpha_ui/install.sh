#!/usr/bin/env bash
# Installing a 10 MiB, 1,000-file Alpha UI bundle from a feed on 127.0.0.1, beside the same work
# done by programs in the same script: curl (manifest and bundle), sha256sum, minisign -V, unzip
# and sync of the unpacked files.
#   bench/alpha_ui/install.sh [build/bin/tavlo-invoke] [runs]
# Prints each run, both medians in milliseconds and their ratio (target <= 1.0).
set -euo pipefail
invoke=${1:-build/bin/tavlo-invoke}
runs=${2:-5}
for tool in curl sha256sum minisign unzip python3; do
  command -v "$tool" > /dev/null || { echo "needs $tool"; exit 1; }
done
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
generation=1

# The bundle: release.json, ui/index.html and 998 files under ui/_app of random bytes (stored:
# they do not compress), about 10 MiB in all.
minisign -G -W -p "$work/k.pub" -s "$work/k.key" > /dev/null
python3 - "$work" "$generation" <<'PY'
import hashlib, json, os, sys, zipfile
work, generation = sys.argv[1], int(sys.argv[2])
published = "2026-01-02T03:04:05Z"
bundle = os.path.join(work, "bundle.zip")
with zipfile.ZipFile(bundle, "w", zipfile.ZIP_STORED) as z:
    z.writestr("release.json", json.dumps({"schemaVersion": 1, "channel": "alpha-ui",
               "generation": generation, "nativeContract": 11, "publishedAt": published}))
    z.writestr("ui/index.html", "<!doctype html><title>bench</title>")
    for i in range(998):
        z.writestr(f"ui/_app/immutable/chunk-{i:04d}.js", os.urandom(10_300))
PY
minisign -S -s "$work/k.key" -m "$work/bundle.zip" > /dev/null
sha=$(sha256sum "$work/bundle.zip" | cut -d' ' -f1)
mkdir -p "$work/feed/alpha-ui/$generation"
mv "$work/bundle.zip" "$work/feed/alpha-ui/$generation/tavlo-ui-$sha.zip"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
bundle_url="$base/alpha-ui/$generation/tavlo-ui-$sha.zip"
python3 - "$work" "$generation" "$bundle_url" "$sha" <<'PY'
import base64, json, os, sys, zipfile
work, generation, url, sha = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
path = os.path.join(work, "feed", "alpha-ui", str(generation), f"tavlo-ui-{sha}.zip")
with zipfile.ZipFile(path) as z:
    infos = z.infolist()
manifest = {"schemaVersion": 1, "channel": "alpha-ui", "generation": generation,
            "nativeContract": 11, "bundleUrl": url, "sha256": sha,
            "signature": base64.b64encode(open(os.path.join(work, "bundle.zip.minisig"), "rb").read()).decode(),
            "compressedBytes": os.path.getsize(path),
            "unpackedBytes": sum(i.file_size for i in infos), "fileCount": len(infos),
            "publishedAt": "2026-01-02T03:04:05Z"}
json.dump(manifest, open(os.path.join(work, "feed", "alpha-ui", "latest.json"), "w"))
print(f"bundle: {manifest['compressedBytes']} bytes, {len(infos)} entries")
PY
python3 -m http.server --bind 127.0.0.1 --directory "$work/feed" "$port" > /dev/null 2>&1 &
server=$!
for _ in $(seq 100); do curl -sf -o /dev/null "$base/alpha-ui/latest.json" && break; sleep 0.05; done
key=$(base64 -w0 "$work/k.pub")

now_ms() { date +%s%3N; }
tavlo_run() {  # a fresh application-data folder each run
  local data="$work/data-$1" start answers
  rm -rf "$data"
  start=$(now_ms)
  answers=$(printf 'check_alpha_ui\ninstall_alpha_ui {"request":{"generation":%s}}\n' "$generation" |
    "$invoke" --app-data "$data" --alpha-ui-feed "$base" --alpha-ui-key "$key" --batch)
  echo $(( $(now_ms) - start ))
  case $answers in *'"activationUrl"'*) ;; *) echo "install failed: $answers" >&2; exit 1 ;; esac
}
peer_run() {
  local dir="$work/peer-$1" start
  rm -rf "$dir"
  mkdir -p "$dir"
  start=$(now_ms)
  curl -sf -o "$dir/latest.json" "$base/alpha-ui/latest.json"
  curl -sf -o "$dir/bundle.zip" "$bundle_url"
  echo "$sha  $dir/bundle.zip" | sha256sum -c --quiet -
  python3 -c 'import base64,json,sys; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["signature"]))' \
    "$dir/latest.json" > "$dir/bundle.zip.minisig"
  minisign -V -H -q -p "$work/k.pub" -m "$dir/bundle.zip" -x "$dir/bundle.zip.minisig"
  unzip -q "$dir/bundle.zip" -d "$dir/out"
  find "$dir/out" -type f -print0 | xargs -0 sync
  echo $(( $(now_ms) - start ))
}

ours=() peers=()
for i in $(seq "$runs"); do
  t=$(tavlo_run "$i"); p=$(peer_run "$i")
  echo "run $i: tavlo-invoke $t ms, programs $p ms"
  ours+=("$t"); peers+=("$p")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
mo=$(median "${ours[@]}"); mp=$(median "${peers[@]}")
echo "median: tavlo-invoke $mo ms, programs $mp ms, ratio $(python3 -c "print(f'{$mo/$mp:.2f}')") (target <= 1.0)"
