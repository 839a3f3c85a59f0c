#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly on its
# seed corpus, a few at a time (JOBS, default the core count), so that the
# targets never outnumber the cores: an input that takes a second alone
# must not hit the per-input time-out because forty fuzzers share two cores.
#
#   scripts/fuzz.sh [SECONDS]   seconds per target; without it the targets
#                               share FUZZ_BUDGET seconds (default 240) of
#                               wall time, at least 5 s each.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -ge 1 ] || JOBS=1

shopt -s nullglob
fuzzers=(fuzz/*_fuzz.cpp)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

if [ $# -ge 1 ]; then
  SECONDS_EACH=$1
else
  budget=${FUZZ_BUDGET:-240}
  SECONDS_EACH=$(( budget * JOBS / ${#fuzzers[@]} ))
  [ "$SECONDS_EACH" -ge 5 ] || SECONDS_EACH=5
fi

mkdir -p build/fuzz
: > build/fuzz/failed.txt
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVARIM_FUZZ=ON -DVARIM_TESTS=OFF -DVARIM_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build/fuzz -j "$JOBS"

echo "fuzz: ${#fuzzers[@]} targets, ${SECONDS_EACH} s each, ${JOBS} at a time"
export ASAN_OPTIONS=detect_leaks=1
# Undefined behaviour fails a target, however the script is started.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No target may send beyond this host.
export KOSP_MCAST_INTERFACE=127.0.0.1

run_one() {
  local name=$1
  # Absolute paths: a target may change its working directory.
  local work=$PWD/build/fuzz/corpus/$name
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$name" ]; then cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true; fi
  # A working directory of its own: whatever a target writes stays there.
  local cwd=$PWD/build/fuzz/cwd/$name
  mkdir -p "$cwd"
  # -rss_limit_mb and -malloc_limit_mb catch unbounded allocations.
  (cd "$cwd" && "$ROOT"/build/fuzz/fuzz/"$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -timeout=25 -print_final_stats=0 -artifact_prefix="$ROOT/build/fuzz/$name-" "$work") \
      > "build/fuzz/$name.log" 2>&1
}

# shellcheck source=scripts/fuzz_report.sh
source "$ROOT/scripts/fuzz_report.sh"

failed=0
declare -A running=()
reap() {
  # Waits for one target to end and reports it.
  local pid
  wait -n -p pid "${!running[@]}" && rc=0 || rc=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED (exit $rc)"; report_failure "$name"; failed=1
    echo "$name" >> build/fuzz/failed.txt
  fi
}
for src in "${fuzzers[@]}"; do
  name=$(basename "$src" .cpp)
  while [ ${#running[@]} -ge "$JOBS" ]; do reap; done
  run_one "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do reap; done
exit $failed
