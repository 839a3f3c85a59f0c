#!/usr/bin/env bash
# Builds the client, transport, server and bridge suites with ThreadSanitizer
# (RelWithDebInfo, build/tsan) and runs them with the suppressions in
# scripts/tsan.supp. Every report is written under build/tsan/reports and
# counted at the end, distinct by the pair of places it names. Exits
# non-zero on a failed test or a report.
#
#   JOBS            parallel build and test jobs (default: the core count)
#   TSAN_TESTS      CTest regex of the suites (default: the four areas)
#   CMAKE_CXX_COMPILER_LAUNCHER / CMAKE_C_COMPILER_LAUNCHER   e.g. ccache
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build/tsan
TESTS=${TSAN_TESTS:-'^(kosp\.client|kosp\.server|transport|kospbridge)\.'}

bash scripts/install-deps.sh

launcher=()
[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] || launcher+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
[ -z "${CMAKE_C_COMPILER_LAUNCHER:-}" ] || launcher+=(-DCMAKE_C_COMPILER_LAUNCHER="$CMAKE_C_COMPILER_LAUNCHER")

start=$SECONDS
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARIM_TSAN=ON -DVARIM_PYTHON=OFF \
      -DPython3_EXECUTABLE=/usr/bin/python3 "${launcher[@]}" >/dev/null
# Only the executables of the chosen suites, and the demo server they start.
cmake --build "$BUILD" -j "$JOBS" --target kospdemo kosp_client_tests kosp_server_tests transport_tests kospbridge_tests
build_took=$((SECONDS - start))

REPORTS=$BUILD/reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# The death tests that expect a failed allocation need a null back, as
# under AddressSanitizer. Reports go to files (one per process), so a test
# that checks its own output is not disturbed, and are counted below.
export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp allocator_may_return_null=1 second_deadlock_stack=1 history_size=4 log_path=$REPORTS/tsan ${TSAN_OPTIONS:-}"

start=$SECONDS
status=0
(cd "$BUILD" && ctest -R "$TESTS" --output-on-failure -j "$JOBS" --timeout 600) || status=$?
run_took=$((SECONDS - start))

# A report's places: the first frame of the project in each of its first two
# stacks (for a lock-order inversion, the two acquisitions).
python3 - "$REPORTS" <<'EOF' || status=1
import collections, glob, re, sys
kinds = collections.Counter()
pairs = {}
for log in glob.glob(sys.argv[1] + "/tsan*"):
    text = open(log, errors="replace").read()
    for report in text.split("==================")[1:]:
        m = re.search(r"WARNING: ThreadSanitizer: ([^(\n]*)", report)
        if not m:
            continue
        kind = m.group(1).strip()
        stacks = re.split(r"\n\s*\n", report)
        if kind.startswith("lock-order"):
            stacks = [s for s in stacks if "acquired here while holding" in s]
        places = []
        for stack in stacks:
            for func, path in re.findall(r"#\d+ (.+?) (\S+?):\d+", stack):
                # The sanitizer's own frames and the lock wrappers name no place.
                if "libsanitizer" in path or path.startswith("/usr/"):
                    continue
                if re.match(r"(lockMutex|WaitForMutex|ReleaseSystemMutex|.*HeldMutex|.*Held::)", func):
                    continue
                places.append(func.split("(")[0] + " " + path.rsplit("/", 1)[-1])
                break
        key = (kind, tuple(sorted(places[:2])))
        kinds[kind] += 1
        pairs.setdefault(key, log)
for key, log in sorted(pairs.items()):
    print("tsan:", key[0], "|", " <-> ".join(key[1]), "|", log.rsplit("/", 1)[-1])
print(f"tsan: {sum(kinds.values())} reports, {len(pairs)} distinct by place pair:",
      ", ".join(f"{k} {v}" for k, v in kinds.most_common()))
sys.exit(1 if pairs else 0)
EOF
echo "tsan: build $((build_took / 60))m$((build_took % 60))s, run $((run_took / 60))m$((run_took % 60))s"
exit $status
