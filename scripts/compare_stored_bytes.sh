#!/usr/bin/env bash
# Compares the bytes two builds export and store (tests/stored_bytes): every file of either
# folder, byte for byte with cmp, which names the first differing byte. Exits 1 on a difference.
#
#   scripts/compare_stored_bytes.sh DIR_A DIR_B
#       two folders written by `tavlo_stored_bytes write` (or `make stored-bytes OUT=DIR`);
#   scripts/compare_stored_bytes.sh --commit REV [--build BUILD]
#       exports REV (which must hold tests/stored_bytes) into a temporary folder, builds only
#       tavlo_stored_bytes there (third_party linked from this checkout, the shared compiler
#       cache makes most of it hits), writes its outputs and this checkout's (BUILD, default
#       build, configured), compares them and removes the temporary folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

compare() {
  local a="$1" b="$2" status=0
  while IFS= read -r -d '' path; do
    if [[ ! -f "$a/$path" ]]; then
      echo "only in $b: $path"
      status=1
    elif [[ ! -f "$b/$path" ]]; then
      echo "only in $a: $path"
      status=1
    elif ! cmp -- "$a/$path" "$b/$path"; then
      status=1
    fi
  done < <({ find "$a" -type f -printf '%P\0'; find "$b" -type f -printf '%P\0'; } | sort -zu)
  if [[ $status -eq 0 ]]; then
    echo "the same bytes: $(find "$a" -type f | wc -l) files"
  fi
  return $status
}

if [[ "${1:-}" != "--commit" ]]; then
  [[ $# -eq 2 ]] || { sed -n '2,11p' "$0"; exit 2; }
  compare "$1" "$2"
  exit
fi

rev="${2:?usage: $0 --commit REV [--build BUILD]}"
build="$root/build"
[[ "${3:-}" == "--build" ]] && build="$(cd "${4:?}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavlo-stored-bytes-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$root" archive "$rev" | tar -x -C "$work/src"
[[ -f "$work/src/tests/stored_bytes/stored_bytes.cpp" ]] ||
  { echo "$rev has no tests/stored_bytes"; exit 2; }
ln -s "$(readlink -f "$root/third_party")" "$work/src/third_party"
ui_dist="$(sed -n 's/^TAVLO_UI_DIST_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
cmake -S "$work/src" -B "$work/src/build" -G Ninja -DTAVLO_UI_DIST_DIR="$ui_dist" >/dev/null
cmake --build "$work/src/build" -j "${JOBS:-3}" --target tavlo_stored_bytes >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target tavlo_stored_bytes >/dev/null
# The traces are found beside each checkout by default; both read the same ones.
export TAVLO_BENCHDATA_DIR="${TAVLO_BENCHDATA_DIR:-$root/../shared/benchdata}"
"$work/src/build/bin/tavlo_stored_bytes" write "$work/theirs" >/dev/null
"$build/bin/tavlo_stored_bytes" write "$work/ours" >/dev/null
echo "comparing $rev (first) with this checkout (second)"
compare "$work/theirs" "$work/ours"
