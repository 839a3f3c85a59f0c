#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time (first argument, seconds; default 20) on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
JOBS=${JOBS:-$(nproc)}

shopt -s nullglob
fuzzers=(fuzz/*_fuzz.cpp)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVARIM_FUZZ=ON -DVARIM_TESTS=OFF -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build/fuzz -j "$JOBS"

export ASAN_OPTIONS=detect_leaks=1
failed=0
pids=()
names=()
for src in "${fuzzers[@]}"; do
  name=$(basename "$src" .cpp)
  # Absolute paths: a target may change its working directory.
  work=$PWD/build/fuzz/corpus/$name
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$name" ]; then cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true; fi
  # -rss_limit_mb and -malloc_limit_mb catch unbounded allocations.
  ./build/fuzz/fuzz/"$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -timeout=10 -print_final_stats=0 -artifact_prefix="$PWD/build/fuzz/$name-" "$work" \
      > "build/fuzz/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -c . "build/fuzz/${names[$i]}.log" || true) log lines)"
  else
    echo "fuzz: ${names[$i]} FAILED"; tail -40 "build/fuzz/${names[$i]}.log"; failed=1
  fi
done
exit $failed
