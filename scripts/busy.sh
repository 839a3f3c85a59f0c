#!/usr/bin/env bash
# Keeps N cores busy for SECONDS, so that anyone can see how the tests fare
# on a busy machine:
#   bash scripts/busy.sh $((2 * $(nproc))) 3600 & bash scripts/test.sh; kill $!
#   taskset -c 0,1 bash scripts/busy.sh 2 3600 &    # two loops on cores 0 and 1
# Stops by itself after SECONDS; Ctrl-C or a kill ends its loops at once,
# and each loop ends at SECONDS even if this script is killed outright.
set -euo pipefail

usage() {
  echo "usage: $0 N SECONDS  (N busy loops, ended after SECONDS)" >&2
  exit 2
}
[ $# -eq 2 ] || usage
count=$1
seconds=$2
[[ $count =~ ^[0-9]+$ && $seconds =~ ^[0-9]+$ ]] || usage
[ "$count" -ge 1 ] && [ "$seconds" -ge 1 ] || usage

loops=()
stop() {
  trap - EXIT INT TERM
  [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < count; i++)); do
  timeout "$seconds" bash -c 'while :; do :; done' &
  loops+=("$!")
done
echo "busy: $count loops for $seconds s" >&2
wait
