#!/usr/bin/env bash
# The Alpha UI boot in the real application under Xvfb:
#   alpha_ui_boot_e2e.sh TAVLO_BINARY UI_DIST_DIR
# The UI build is zipped as release 7 and staged in the application data. Staged without a
# trial, the application boots the packaged UI, moves to alpha-ui://localhost/, boots the release
# there and confirms it (active in "state.yaml"). Staged on another launch's trial instead, the
# packaged UI stays, shows the rollback notice, and the release's folder is gone.
set -euo pipefail
source "$(dirname "$0")/../support/e2e.sh"
bin=$1 dist=$2
e2e_start alpha-ui-e2e
generation=7

stage() {  # stage [TRIAL_BOOT_ID]: prints the release folder
  python3 - "$dist" "$app_data" "$generation" "${1:-}" <<'PY'
import hashlib, io, json, os, sys, zipfile
dist, data, generation, boot = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
published = "2026-01-02T03:04:05Z"
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("release.json", json.dumps({"schemaVersion": 1, "channel": "alpha-ui",
               "generation": generation, "nativeContract": 11, "publishedAt": published}))
    for root, _, files in os.walk(dist):
        for name in sorted(files):
            path = os.path.join(root, name)
            z.write(path, "ui/" + os.path.relpath(path, dist))
data_bytes = archive.getvalue()
sha = hashlib.sha256(data_bytes).hexdigest()
release_dir = os.path.join(data, "alpha-ui", "releases", f"{generation}-{sha[:12]}")
zipfile.ZipFile(io.BytesIO(data_bytes)).extractall(release_dir)
release = (f"\n  generation: {generation}\n  nativeContract: 11\n  sha256: {sha}\n"
           f"  publishedAt: {published}\n  compressedBytes: {len(data_bytes)}")
probation = f"\n  generation: {generation}\n  boot_id: {boot}" if boot else " null"
with open(os.path.join(data, "alpha-ui", "state.yaml"), "w") as f:
    f.write("schema_version: 1\nhost_version: '0.1.23'\nnative_contract: 11\nactive: null\n"
            f"pending:{release}\nprobation:{probation}\nfailed_generations: []\n"
            "rollback_notice: false\n")
print(release_dir)
PY
}

state_field() {  # state_field KEY: the registry value at KEY ("active.generation")
  python3 - "$app_data/alpha-ui/state.yaml" "$1" <<'PY'
import sys
lines, key = open(sys.argv[1]).read().splitlines(), sys.argv[2].split(".")
section = None
for line in lines:
    if not line.startswith(" "):
        name, _, value = line.partition(":")
        section = name
        if len(key) == 1 and name == key[0]: print(value.strip()); break
    elif len(key) == 2 and section == key[0] and line.strip().startswith(key[1] + ":"):
        print(line.split(":", 1)[1].strip()); break
PY
}

start_app() {  # start_app NAME: the application with the boot page script; sets report, app_log
  e2e_start_app "$1" "$bin" 90 "$here/page_helpers.js" "$here/alpha_ui_boot.js"
}

stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

# 1. Staged, no trial: packaged, then the release, confirmed.
release_dir=$(stage)
start_app confirm
for _ in $(seq 600); do
  [ "$(state_field active.generation)" = "$generation" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
stop_app
cat "$report" | grep -v '"name":"do"' || true
expect "confirmed: active generation" "$generation" "$(state_field active.generation)"
expect "confirmed: nothing pending" "null" "$(state_field pending)"
expect "confirmed: no trial" "null" "$(state_field probation)"
check_that "confirmed: the release folder stays" test -f "$release_dir/ui/index.html"
# The page's console lines name the address of each document the window loaded, in order.
loaded=$(grep -o '^[a-z-]*://localhost/' "$app_log" | uniq | tr '\n' ' ')
expect "the window loaded the packaged UI, then the Alpha UI" \
  "tavlo://localhost/ alpha-ui://localhost/ " "$loaded"

# 2. Staged on another launch's trial: rolled back, the packaged UI says so.
rm -rf "$app_data/alpha-ui"
release_dir=$(stage 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)
start_app rollback
for _ in $(seq 600); do
  grep -qs '"name":"boot-page"' "$report" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
stop_app
cat "$report" | grep -v '"name":"do"' || true
check_that "rollback: the packaged UI shows the notice" \
  grep -qs '"rollbackNotice":"Tavlo restored the last working interface."' "$report"
check_that "rollback: the packaged UI stayed" grep -qs '"url":"tavlo://localhost/' "$report"
expect_has "rollback: generation failed" "$generation" \
  "$(sed -n '/^failed_generations:/,/^rollback_notice:/p' "$app_data/alpha-ui/state.yaml")"
expect "rollback: notice kept" "true" "$(state_field rollback_notice)"
check_that "rollback: the release folder is gone" test ! -e "$release_dir"
finish alpha_ui_boot_e2e
