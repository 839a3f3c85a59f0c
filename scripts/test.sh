#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs each fuzz target
# briefly. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# shellcheck source=scripts/fuzz_report.sh
source "$ROOT/scripts/fuzz_report.sh"
JOBS=${JOBS:-$(nproc)}

# The elapsed time of each stage, printed as the last line however the run
# ends (a stage that failed is marked so), to show where the time goes.
stage_line=""
stage_name=""
stage_start=$SECONDS
begin_stage() { stage_name=$1; stage_start=$SECONDS; }
end_stage() {
  local took=$((SECONDS - stage_start))
  stage_line+="${stage_line:+, }$stage_name ${1:-}$((took / 60))m$((took % 60))s"
  stage_name=""
}
print_stages() {
  [ -z "$stage_name" ] || end_stage "stopped after "
  echo "test: stage times: $stage_line (total $((SECONDS / 60))m$((SECONDS % 60))s)"
}
trap print_stages EXIT

begin_stage deps
bash scripts/install-deps.sh
end_stage

# kosp includes point only down its layers.
begin_stage "layer check"
bash scripts/check_layers.sh
end_stage

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

begin_stage build
# Warnings are errors here, so that a new one fails the run.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVARIM_SANITIZE=ON -DVARIM_WERROR=ON \
      -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build build/asan -j "$JOBS"
end_stage

status=0
# Fuzz first, so that CTest's summary is the last thing printed.
begin_stage fuzz
if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  # FUZZ_SECONDS sets the time per target; otherwise they share a budget.
  bash scripts/fuzz.sh ${FUZZ_SECONDS:+"$FUZZ_SECONDS"} || status=1
  end_stage "$([ "$status" -eq 0 ] || echo "failed ")"
else
  end_stage "skipped "
fi
fuzz_status=$status

begin_stage CTest
ctest_status=0
(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 300) || ctest_status=$?
end_stage "$([ "$ctest_status" -eq 0 ] || echo "failed ")"
[ "$ctest_status" -eq 0 ] || status=$ctest_status

# Repeated last, where a short view of the output still shows it.
if [ "$fuzz_status" -ne 0 ]; then
  for name in $(cat build/fuzz/failed.txt 2>/dev/null); do
    echo "---- fuzz: $name FAILED; from build/fuzz/$name.log:"
    report_failure "$name" 30
  done
  echo "test: fuzzing failed: $(tr '\n' ' ' < build/fuzz/failed.txt 2>/dev/null)(or its build; see above)"
fi
exit $status
