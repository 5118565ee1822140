#!/usr/bin/env bash
# The application-data directory of a tavlo-invoke run: resolved once at start, refused when it
# is empty, and the same directory for every command (the Garden's and the page history's).
#
#   app_data_cli_test.sh path/to/tavlo-invoke
set -u

INVOKE=$(realpath "${1:?usage: app_data_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-app-data-XXXXXX")
trap 'rm -rf "$BASE"' EXIT

failures=0
check() {  # check DESCRIPTION CONDITION-RESULT(0/1)
  if [[ $2 -ne 0 ]]; then
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
  fi
}

# A home whose own data would answer differently, so that reading it shows.
HOME_DIR="$BASE/home"
mkdir -p "$HOME_DIR/.local/share/com.tavlo"
printf 'visits:\n- path: notes/from-home.md\nlastOpenedFile: notes/from-home.md\n' \
  >"$HOME_DIR/.local/share/com.tavlo/page-history.yaml"
mkdir -p "$BASE/cwd"

# ---- an empty directory is refused before any command runs ----
for command in list_notes list_page_history get_garden_location; do
  OUT=$(cd "$BASE/cwd" && HOME="$HOME_DIR" XDG_DATA_HOME= "$INVOKE" --app-data "" "$command" \
    2>"$BASE/err")
  RC=$?
  [[ $RC -eq 2 && -z "$OUT" ]]
  check "$command with an empty --app-data: expected exit 2 and no answer, got ($RC) $OUT" $?
  grep -q -- '--app-data needs a directory' "$BASE/err"
  check "$command with an empty --app-data says why on standard error: $(cat "$BASE/err")" $?
done
[[ -z "$(ls -A "$BASE/cwd")" ]]
check "a refused run writes nothing where it runs" $?

# ---- a directory that does not exist yet: both commands answer from it ----
MISSING="$BASE/new-user"
OUT=$(HOME="$HOME_DIR" "$INVOKE" --app-data "$MISSING" list_page_history)
check "list_page_history on a missing directory answers" $?
[[ "$OUT" == '{"visits":[],"lastOpenedFile":null}' ]]
check "list_page_history reads the given directory, not the home's: $OUT" $?
OUT=$(HOME="$HOME_DIR" "$INVOKE" --app-data "$MISSING" list_notes)
check "list_notes on a missing directory answers" $?
[[ "$OUT" == '{"notes":[],"failures":[]}' ]]
check "list_notes on a missing directory lists nothing: $OUT" $?

# ---- a relative directory names the same folder as its absolute path ----
mkdir -p "$BASE/rel"
OUT=$(cd "$BASE" && "$INVOKE" --app-data rel get_garden_location)
check "get_garden_location with a relative --app-data answers" $?
[[ "$OUT" == *"\"displayPath\":\"$BASE/rel\""* ]]
check "the relative directory is resolved to its absolute path: $OUT" $?

if [[ $failures -ne 0 ]]; then
  echo "app-data CLI: $failures check(s) failed" >&2
  exit 1
fi
echo "app-data CLI: all checks passed"
