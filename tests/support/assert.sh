# Assertions for the shell tests, sourced by every script under tests/ that checks something:
#
#   source "$(dirname "$0")/../support/assert.sh"
#   expect "answer" '{"ok":true}' "$out"        # NAME EXPECTED ACTUAL: equal
#   expect_has "answer" '"ok"' "$out"           # NAME NEEDLE HAYSTACK: NEEDLE occurs in HAYSTACK
#   expect_lacks "answer" '"error"' "$out"      # NAME NEEDLE HAYSTACK: NEEDLE does not occur
#   [[ -f "$dir/a.md" ]]; check "a.md written" $?   # NAME STATUS: the last command succeeded
#   check_that "page passed" grep -q ok "$log"  # NAME COMMAND...: the command succeeds
#   finish "notes CLI"                          # summary line; exits 1 when anything failed
#
# A failure prints "FAIL NAME" with what was expected and what was found, and the run goes on;
# with ASSERT_VERBOSE=1 every pass prints "ok   NAME". No function here returns a failing
# status, so they are safe under `set -e`; a bare `[[ ... ]]` before `check` is not (use
# check_that there). Counters: ASSERT_PASSED, ASSERT_FAILED.

ASSERT_PASSED=0
ASSERT_FAILED=0

assert_pass() {  # assert_pass NAME
  ASSERT_PASSED=$((ASSERT_PASSED + 1))
  if [[ "${ASSERT_VERBOSE:-0}" == 1 ]]; then echo "ok   $1"; fi
  return 0
}

assert_fail() {  # assert_fail NAME [DETAIL-LINE...]
  ASSERT_FAILED=$((ASSERT_FAILED + 1))
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do echo "     $line"; done
  return 0
}

expect() {  # expect NAME EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    assert_pass "$1"
  else
    assert_fail "$1" "expected: [$2]" "actual:   [$3]"
  fi
}

expect_has() {  # expect_has NAME NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then
    assert_pass "$1"
  else
    assert_fail "$1" "expected to contain: [$2]" "actual: [$3]"
  fi
}

expect_lacks() {  # expect_lacks NAME NEEDLE HAYSTACK
  if [[ "$3" != *"$2"* ]]; then
    assert_pass "$1"
  else
    assert_fail "$1" "expected not to contain: [$2]" "actual: [$3]"
  fi
}

check() {  # check NAME STATUS: passes when STATUS (usually $?) is 0
  if [[ "$2" -eq 0 ]]; then
    assert_pass "$1"
  else
    assert_fail "$1" "status $2"
  fi
}

check_that() {  # check_that NAME COMMAND [ARG...]: passes when the command succeeds
  local name=$1
  shift
  local status=0
  "$@" || status=$?
  if [[ $status -eq 0 ]]; then
    assert_pass "$name"
  else
    assert_fail "$name" "failed (status $status): $*"
  fi
}

finish() {  # finish LABEL: prints "LABEL: N passed, N failed" and exits 1 when any failed
  echo "$1: $ASSERT_PASSED passed, $ASSERT_FAILED failed"
  if [[ $ASSERT_FAILED -ne 0 ]]; then exit 1; fi
  exit 0
}
