#!/usr/bin/env bash
# Fails when a C++ file under src/ or tests/ differs from what clang-format (root .clang-format)
# would write. Fix with: clang-format -i <file>
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
mapfile -d '' files < <(find src tests bench -path tests/fixtures -prune -o \
  -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) \
  -print0 2>/dev/null)
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} C++ files follow .clang-format"
