#!/usr/bin/env bash
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST, see tests/CMakeLists.txt): why each skipped test was
# skipped. ctest names a skipped test and no more, and a test program that runs as one test shows as passed
# with its skipped cases inside; both have their reason in the run's log, from which this prints it.
#   skip_reasons.sh BUILD_DIR
# It never fails: a missing log (a run that listed tests only) is nothing to tell.
set -uo pipefail
temporary=${1:?usage: $0 BUILD_DIR}/Testing/Temporary
# The log keeps its temporary name until ctest has ended.
log=$temporary/LastTest.log.tmp
[[ -f $log ]] || log=$temporary/LastTest.log
[[ -f $log ]] || exit 0
awk '
  # "12/40 Testing: service_boot" opens the record of one test, "<end of output>" closes its output.
  /^[0-9]+\/[0-9]+ Testing: / { test = $3; output = 0; next }
  /^Output:$/ { output = 1; next }
  /^<end of output>$/ { output = 0; reason = ""; collecting = 0; next }
  !output { next }
  # GoogleTest: "file.cpp:12: Skipped", the reason on the lines after it, then "[  SKIPPED ] Case (0 ms)".
  / Skipped$/ { collecting = 1; reason = ""; next }
  collecting && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = $4
    told = (name == test ? name : name " (in " test ")")
    print "  " told ": " (reason == "" ? "no reason given" : reason)
    collecting = 0
    next
  }
  collecting {
    if ($0 != "") reason = (reason == "" ? $0 : reason " " $0)
    next
  }
  # A script that exits with the skip status says why first ("SKIP: needs root ..."); a test program that
  # leaves out some of its rows says so on a line of its own ("skipped (unshare -rn is not permitted here)").
  /^SKIP: / { print "  " test ": " substr($0, 7); next }
  /^skipped / { print "  " test ": " $0; next }
' "$log" | sort -u | {
  lines=$(cat)
  if [[ -n $lines ]]; then
    echo "Skipped, and why:"
    echo "$lines"
  fi
}
exit 0
