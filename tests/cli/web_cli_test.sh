#!/usr/bin/env bash
# The web page commands end to end through tavlo-invoke --batch, on a temporary
# application-data directory that is itself the Garden: the canonical URL and identity of a
# visit, captures and the cache epoch, and the refusals that must leave every file as it was.
#
#   web_cli_test.sh path/to/tavlo-invoke
set -u
source "$(dirname "$0")/../support/assert.sh"

INVOKE=$(realpath "${1:?usage: web_cli_test.sh TAVLO_INVOKE}")
BASE=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-web-cli-XXXXXX")
APP="$BASE/app"
mkdir -p "$APP"
trap 'rm -rf "$BASE"' EXIT

PAGE=b01a16b214bc81eff06d538f8489a325f85b14bb26d3d4f64871e36267a21451
SNAP=0ce69a322adac6dacf9fc58b466b28a0a5f28af5419bccab81f173fbb06812d9
ONLY_VISITS=91b0bc04e5e39153c3aad9e88384af86319e89b9f63a3df53a72083298b6ce9b

batch() {  # batch LINE...: runs the lines in one run, one answer line each, into OUT
  OUT=$(printf '%s\n' "$@" | "$INVOKE" --app-data "$APP" --batch)
}
line() { sed -n "$1p" <<<"$OUT"; }
# Every file under the application-data directory with its digest: equal sums, equal files.
tree_sum() { (cd "$APP" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
cache_dir() { find "$APP/web" -maxdepth 1 -name '????????????????????????????????????????????????????????????????' -type d; }
capture() {  # capture SAVE EPOCH [HTML]
  printf 'capture_web_page {"request":{"capture":{"url":"https://example.com/b?q#f","title":"A",'
  printf '"html":"%s","markdown":"x","resources":[]},"save":%s,"expectedEpoch":%s}}' \
    "${3:-<p>x</p>}" "$1" "$2"
}

# ---- an empty Garden ----
batch list_web_pages
expect "an empty Garden lists nothing" '{"pages":[],"warnings":[]}' "$OUT"
expect "and leaves an empty index" '[]' "$(cat "$(cache_dir)/search.json")"

# ---- a visit: the canonical URL, its identity, one history file ----
batch 'record_web_visit {"request":{"url":"  HTTPS://EXAMPLE.com:443/a/../b?q#f ","title":"A"}}' \
  "open_web_page {\"request\":{\"id\":\"$PAGE\"}}"
expect_has "the visit answers the canonical URL" '"url":"https://example.com/b?q#f"' "$(line 1)"
expect_has "and the URL's identity" "\"id\":\"$PAGE\"" "$(line 1)"
HISTORY=$(cd "$APP" && find web/history -type f)
check_that "one visit file named page id, hyphen, 32 hex digits" \
  grep -Eqx "web/history/$PAGE-[0-9a-f]{32}\.md" <<<"$HISTORY"
expect "exactly one visit file" 1 "$(wc -l <<<"$HISTORY")"
expect_has "a page with only visits has the digest of [\"\",null,[]]" \
  "\"content\":null,\"snapshotId\":null,\"edited\":false,\"saved\":false,\"cacheAvailable\":false,\"versions\":[],\"version\":\"$ONLY_VISITS\"" \
  "$(line 2)"

# ---- refusals that change no file ----
BEFORE=$(tree_sum)
batch 'record_web_visit {"request":{"url":"https://user:pw@example.com/","title":"A"}}' \
  'record_web_visit {"request":{"url":"ftp://example.com/","title":"A"}}' \
  'record_web_visit {"request":{"url":"not a url","title":"A"}}' \
  "open_web_page {\"request\":{\"id\":\"${PAGE^^}\"}}" \
  "open_web_snapshot {\"request\":{\"id\":\"${PAGE^^}\"}}" \
  "open_web_snapshot {\"request\":{\"id\":\"$PAGE\"}}" \
  "save_web_text {\"request\":{\"id\":\"$PAGE\",\"content\":\"new\",\"expectedVersion\":\"stale\"}}" \
  "$(capture false 7)" \
  "$(capture true -1)" \
  'record_web_visit {"request":{"url":"https://example.com/"}}'
expect "credentials are refused" \
  "error: Web pages require an HTTP or HTTPS URL without credentials" "$(line 1)"
expect "ftp is refused" "error: Web pages require an HTTP or HTTPS URL without credentials" \
  "$(line 2)"
expect "text that is no URL is refused" "error: Invalid web URL" "$(line 3)"
expect "an upper-case page identity is refused" \
  "error: Invalid web page or snapshot identity" "$(line 4)"
expect "also before a snapshot is read" "error: Invalid web page or snapshot identity" "$(line 5)"
expect "no cached capture" "error: Cached HTML is unavailable" "$(line 6)"
expect "a stale text version is refused" \
  "error: The saved web text changed. Your edits remain pending; reopen or copy them before retrying." \
  "$(line 7)"
expect "an unsaved capture of another epoch is canceled" \
  "error: Capture was canceled by cache clearing" "$(line 8)"
expect_has "a negative epoch is refused by the reader" \
  'error: invalid args `request` for command `capture_web_page`:' "$(line 9)"
expect "a visit without title names the field" \
  'error: invalid args `request` for command `record_web_visit`: missing field `title`' \
  "$(line 10)"
expect "the refusals changed no file" "$BEFORE" "$(tree_sum)"

# ---- a saved capture, then a stale unsave ----
batch "$(capture true 0)" "open_web_snapshot {\"request\":{\"id\":\"$PAGE\",\"snapshotId\":\"$SNAP\"}}"
expect_has "the saved capture is named by its HTML's digest" "\"snapshotId\":\"$SNAP\"" "$(line 1)"
expect_has "and is saved" '"saved":true' "$(line 1)"
expect_has "its snapshot opens by version" '"html":"<p>x</p>"' "$(line 2)"
[[ -f "$APP/web/save/$PAGE/$SNAP.json" && -f "$APP/web/index/$PAGE-$SNAP.md" ]]
check "the snapshot and its text are in the Garden" $?
VERSION=$(grep -o '"version":"[0-9a-f]*"' <<<"$(line 1)" | cut -d'"' -f4)

BEFORE=$(tree_sum)
batch "unsave_web_page {\"request\":{\"id\":\"$PAGE\",\"expectedVersion\":\"$ONLY_VISITS\"}}"
expect "a stale unsave is refused" \
  "error: The saved Web page changed. Reopen it before removing saved content." "$OUT"
expect "and removes nothing" "$BEFORE" "$(tree_sum)"

printf 'x' >"$APP/web/index/$PAGE-notes.txt"
BEFORE=$(tree_sum)
batch "unsave_web_page {\"request\":{\"id\":\"$PAGE\",\"expectedVersion\":\"$VERSION\"}}"
expect "a stray file of the page refuses the unsave" "error: Invalid saved Web text filename" "$OUT"
expect "and removes nothing" "$BEFORE" "$(tree_sum)"
rm "$APP/web/index/$PAGE-notes.txt"

batch "unsave_web_page {\"request\":{\"id\":\"$PAGE\",\"expectedVersion\":\"$VERSION\"}}" \
  list_web_pages
expect_has "the unsave answers the page with only its visits" "\"version\":\"$ONLY_VISITS\"" \
  "$(line 1)"
[[ ! -e "$APP/web/save/$PAGE" && ! -e "$APP/web/index/$PAGE-$SNAP.md" ]]
check "the saved files are gone" $?
expect_has "the page is still listed" "\"id\":\"$PAGE\"" "$(line 2)"

# ---- the cache epoch: a stale unsaved capture writes nothing ----
BEFORE=$(tree_sum)
batch web_cache_epoch clear_web_cache web_cache_epoch "$(capture false 0 '<p>y</p>')"
expect "the epoch starts at 0" 0 "$(line 1)"
expect "clearing answers null" null "$(line 2)"
expect "and raises the epoch" 1 "$(line 3)"
expect "a capture of the old epoch is canceled" "error: Capture was canceled by cache clearing" \
  "$(line 4)"
expect "and writes nothing" "$BEFORE" "$(tree_sum)"
batch "$(capture false 0 '<p>y</p>')"
expect_has "an unsaved capture of the current epoch is cached" '"cacheAvailable":true' "$OUT"

# ---- the search-engine setting ----
batch get_web_search_engine 'set_web_search_engine {"request":{"engine":"duckDuckGo"}}' \
  get_web_search_engine 'set_web_search_engine {"request":{"engine":"DuckDuckGo"}}'
expect "no setting reads as google" '"google"' "$(line 1)"
expect "setting answers null" null "$(line 2)"
expect "the setting reads back" '"duckDuckGo"' "$(line 3)"
expect_has "another letter case is refused by the reader" \
  'error: invalid args `request` for command `set_web_search_engine`' "$(line 4)"
expect "the file holds exactly the 12 bytes of the name" '"duckDuckGo"' \
  "$(cat "$APP/web-search-engine.json")"
expect "and nothing more" 12 "$(wc -c <"$APP/web-search-engine.json")"
printf '"Bing"' >"$APP/web-search-engine.json"
batch get_web_search_engine
expect_has "a stored name in another letter case fails" "error: " "$OUT"
expect "and stays" '"Bing"' "$(cat "$APP/web-search-engine.json")"

# ---- hostile Garden files are warnings, not a failed list ----
BOMB=$(printf -- '---\na: &a [x, x, x, x, x, x, x, x]\n'
  prev=a
  for n in b c d e f g h i j k l m n o p q r s t u v w x y z; do
    printf '%s: &%s [*%s, *%s, *%s, *%s]\n' "$n" "$n" "$prev" "$prev" "$prev" "$prev"
    prev=$n
  done
  printf -- '---\n')
printf '%s\n' "$BOMB" >"$APP/web/history/$PAGE-1.md"
head -c 10000000 /dev/zero | tr '\0' 'v' >"$APP/web/history/$PAGE-2.md"
printf -- '---\n\xff\xfe\n---\n' >"$APP/web/history/$PAGE-3.md"
cp "$APP/web/history/$(cd "$APP/web/history" && ls | grep -v -- "-[123]\.md$" | head -1)" \
  "$APP/web/history/x.md"
batch list_web_pages
expect_has "the page is still listed" "\"id\":\"$PAGE\"" "$OUT"
expect_has "an alias bomb is a warning" "web/history/$PAGE-1.md: Invalid web metadata: " "$OUT"
expect_has "a 10 MB visit is a warning" "web/history/$PAGE-2.md: " "$OUT"
expect_has "bytes that are not UTF-8 are a warning" "web/history/$PAGE-3.md: " "$OUT"
expect_has "a misnamed file is a warning" "web/history/x.md: Invalid web text path" "$OUT"
expect "four warnings" 4 "$(grep -o 'web/history/[^"]*' <<<"$OUT" | wc -l)"
rm "$APP/web/history/$PAGE-"[123].md "$APP/web/history/x.md"

# ---- clearing while the Garden is unavailable still raises the epoch ----
mv "$APP/.tavlo" "$BASE/marker-away"
printf 'version: 1\nid: 01890a5d-ac96-774b-bcce-b302099a8057\n' >"$BASE/marker"
mkdir -p "$APP/.tavlo" && cp "$BASE/marker" "$APP/.tavlo/garden.yaml"
batch web_cache_epoch clear_web_cache web_cache_epoch
expect "the epoch before" 0 "$(line 1)"
expect_has "clearing fails with the Garden's text" "error: Garden unavailable: " "$(line 2)"
expect "yet the epoch rose by 1" 1 "$(line 3)"

finish web_cli
