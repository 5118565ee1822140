# What the end-to-end scripts (tests/e2e) share, on top of assert.sh: the environment the real
# application needs under Xvfb, and the check on what its page reported.
#
#   source "$here/../support/e2e.sh"
#   e2e_environment "$work"               # a home and data folder of its own under $work
#   page_passed workspace-ready "$report" # the page reported that check as passed
source "$(dirname "${BASH_SOURCE[0]}")/assert.sh"
ASSERT_VERBOSE=1  # the e2e logs list every check

e2e_environment() {  # e2e_environment WORK
  # WebKit's sandbox cannot start as root in a container; software GL under Xvfb.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export LIBGL_ALWAYS_SOFTWARE=1
  export XDG_DATA_HOME="$1/data" HOME="$1/home"
  mkdir -p "$HOME" "$XDG_DATA_HOME"
}

page_passed() {  # page_passed NAME REPORT: the page reported NAME as passed
  check_that "$1" grep -qs "\"name\":\"$1\",\"ok\":true" "$2"
}
