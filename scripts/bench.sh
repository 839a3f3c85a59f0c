#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Each benchmark program
# measures its baseline (memcpy, a raw libzmq or libtirpc exchange) in the
# same run and prints the ratios.
#
# On a busy machine: REPS=5 repeats every case, in a shuffled order so that
# a case and its baseline share the machine's changes, and prints each ratio
# for the medians and the best runs; CPUS=6,7 runs the programs on those
# cores only.
# Each program's output starts with the load average at its start.
# Every program runs, even after one failed (crashed, or missed a ratio's
# target); the script names the failed ones and exits non-zero at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARIM_BENCH=ON -DVARIM_TESTS=OFF \
      -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build/release -j "$JOBS"
shopt -s nullglob
run=()
[ -n "${CPUS:-}" ] && run=(taskset -c "$CPUS")
repeat=()
[ -n "${REPS:-}" ] && repeat=(--benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true)
# The fixtures find their scripts relative to the build directory.
cd build/release
failed=()
for b in bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")  (load: $(cat /proc/loadavg))"
  # Large-value cases set longer times of their own, with a warm-up.
  if ! "${run[@]}" "$b" --benchmark_min_time=0.2 "${repeat[@]}" "$@"; then
    failed+=("$(basename "$b")")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed or missed a target: ${failed[*]}"
  exit 1
fi
