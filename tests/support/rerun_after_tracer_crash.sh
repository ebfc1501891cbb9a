#!/bin/bash
# Runs a test program, and once more only when every test of it passed and then the leak checker's own
# tracer crashed at the process's end ("Tracer caught signal 11"): a fault of the sanitizer runtime of this
# compiler, met when it walks the thread-local storage of a library that the database drivers loaded. A real
# leak, a failed test or any other crash is never run again.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$@" > >(tee "$out") 2> >(tee -a "$out" >&2)
  rc=$?
  wait
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 2 ] ||
     ! grep -q 'Tracer caught signal' "$out" ||
     ! grep -q 'LeakSanitizer has encountered a fatal error' "$out" ||
     grep -q '^\[  FAILED  \]' "$out" ||
     grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out"; then
    exit "$rc"
  fi
  echo "rerun_after_tracer_crash: every test passed, then the leak checker's tracer crashed; running once more" >&2
  : > "$out"
done
