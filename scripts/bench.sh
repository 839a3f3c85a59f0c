#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Each benchmark program
# measures its baseline (memcpy, a raw libzmq or libtirpc exchange) in the
# same run and prints the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARIM_BENCH=ON -DVARIM_TESTS=OFF \
      -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build/release -j "$JOBS"
shopt -s nullglob
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  # Large-value cases set longer times of their own, with a warm-up.
  "$b" --benchmark_min_time=0.2 "$@"
done
