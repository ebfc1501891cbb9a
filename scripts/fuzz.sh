#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a chosen time.
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET ...]     (targets without "fuzz_": ini, archive, ...)
# Inputs the fuzzer finds interesting grow a working corpus in build-fuzz/work/<target> (the seeds in
# tests/fuzz/corpus stay as they are); a crash, leak, hang or broken property is written to
# build-fuzz/findings/<target>/ and makes the script exit with 1. Copy such a file into the target's seed
# corpus once it is fixed, so the test suite keeps trying it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
parallel=$(nproc)
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j PARALLEL] [TARGET ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ls tests/fuzz/corpus)
fi

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ and libFuzzer are needed (apt-get install clang libclang-rt-dev)" >&2; exit 2; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWANLOG_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --target fuzz_all

run_one() {
  local name=$1 work=build-fuzz/work/$1 findings=build-fuzz/findings/$1 log=build-fuzz/logs/$1.log
  mkdir -p "$work" "$findings" build-fuzz/logs
  local max_len=4096
  [ "$name" = archive ] && max_len=16384
  # CPU time tells how much fuzzing a target really got when several share the cores.
  local timer=()
  [ -x /usr/bin/time ] && timer=(/usr/bin/time -f "%U %S" -o "build-fuzz/logs/$name.cpu")
  # -timeout catches an input that hangs; the seeds are read but never written to.
  "${timer[@]}" build-fuzz/tests/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -max_len=$max_len \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
  [ -d "tests/fuzz/corpus/$name" ] || { echo "fuzz.sh: no target '$name'" >&2; exit 2; }
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-15s %10s %12s %12s %8s %s\n' target seconds cpu-seconds executions corpus findings
for name in "${targets[@]}"; do
  log=build-fuzz/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  corpus=$(find "build-fuzz/work/$name" -type f | wc -l)
  found=$(find "build-fuzz/findings/$name" -type f | wc -l)
  cpu=?
  [ -f "build-fuzz/logs/$name.cpu" ] && cpu=$(awk 'NF == 2 { printf "%d", $1 + $2 }' "build-fuzz/logs/$name.cpu")
  printf '%-15s %10s %12s %12s %8s %s\n' "$name" "${took:-?}" "$cpu" "${runs:-?}" "$corpus" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
