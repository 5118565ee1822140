#!/usr/bin/env bash
# The application-data directory of a tavlo-invoke run: resolved once at start, refused when it
# is empty, and the same directory for every command (the Garden's and the page history's).
#
#   app_data_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: app_data_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-app-data-XXXXXX")
trap 'rm -rf "$BASE"' EXIT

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
  expect "$command with an empty --app-data: exit 2 and no answer" "(exit 2) " "(exit $RC) $OUT"
  expect_has "$command with an empty --app-data says why on standard error" \
    '--app-data needs a directory' "$(cat "$BASE/err")"
done
expect "a refused run writes nothing where it runs" "" "$(ls -A "$BASE/cwd")"

# ---- a directory that does not exist yet: both commands answer from it ----
MISSING="$BASE/new-user"
OUT=$(HOME="$HOME_DIR" "$INVOKE" --app-data "$MISSING" list_page_history)
check "list_page_history on a missing directory answers" $?
expect "list_page_history reads the given directory, not the home's" \
  '{"visits":[],"lastOpenedFile":null}' "$OUT"
OUT=$(HOME="$HOME_DIR" "$INVOKE" --app-data "$MISSING" list_notes)
check "list_notes on a missing directory answers" $?
expect "list_notes on a missing directory lists nothing" '{"notes":[],"failures":[]}' "$OUT"

# ---- a relative directory names the same folder as its absolute path ----
mkdir -p "$BASE/rel"
OUT=$(cd "$BASE" && "$INVOKE" --app-data rel get_garden_location)
check "get_garden_location with a relative --app-data answers" $?
expect_has "the relative directory is resolved to its absolute path" \
  "\"displayPath\":\"$BASE/rel\"" "$OUT"

finish "app-data CLI"
