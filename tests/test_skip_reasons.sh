#!/usr/bin/env bash
# ctest's output gives the reason of every skipped test: a project of its own, with tests/skip_reasons.cmake
# as the suite has it, holds a script that skips (status 77), a GoogleTest case that skips, a program run as
# one test that passes with a skipped case behind many kilobytes of output, and a test that passes. One
# ctest run must print each skipped one with its reason, and the passing one not at all.
#   tests/test_skip_reasons.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What a GoogleTest case prints when it skips, after `filler` lines of other output.
cat >"$work/gtest_like.sh" <<'EOF'
#!/bin/sh
for i in $(seq 1 "$1"); do echo "[ RUN      ] Other.Case$i"; echo "[       OK ] Other.Case$i (0 ms)"; done
echo "[ RUN      ] $2"
echo "/src/test_x.cpp:12: Skipped"
echo "$3"
echo
echo "[  SKIPPED ] $2 (0 ms)"
echo "[  SKIPPED ] 1 test, listed below:"
echo "[  SKIPPED ] $2"
EOF
cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME script_skips COMMAND sh -c "echo 'SKIP: needs a thing this machine lacks'; exit 77")
set_tests_properties(script_skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Case.Skips COMMAND sh $work/gtest_like.sh 0 Case.Skips "openbox is missing")
set_tests_properties(Case.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME whole_program COMMAND sh $work/gtest_like.sh 2000 Inner.Skips "no user namespaces here")
add_test(NAME passes COMMAND sh -c "echo all well")
include($source_dir/tests/skip_reasons.cmake)
EOF
cmake -S "$work" -B "$work/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
ctest --test-dir "$work/build" >"$work/out" 2>&1
status=$?
cat "$work/out"
failures=0
[[ $status -eq 0 ]] || { echo "FAIL: ctest's status is $status, not 0" >&2; failures=1; }
for expected in "Skipped, and why:" \
  "  script_skips: needs a thing this machine lacks" \
  "  Case.Skips: openbox is missing" \
  "  Inner.Skips (in whole_program): no user namespaces here"; do
  grep -qxF -- "$expected" "$work/out" || { echo "FAIL: no line '$expected'" >&2; failures=1; }
done
if grep -q "passes:" "$work/out"; then
  echo "FAIL: the passing test is named as skipped" >&2
  failures=1
fi
exit $failures
