# Sourced by the shell tests: the failures a test counts as it goes.
#
#   fail TEXT...     says what failed, and counts it
#   end_checks NAME  the end: exit status 1 where anything failed, 0 otherwise

failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

end_checks() {
  [ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
  echo "$1: all passed"
  exit 0
}
