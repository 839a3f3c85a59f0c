#!/usr/bin/env bash
# The main job on a local default. Until the client library can reach a
# server it runs the project's benchmarks and prints their ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/bench.sh "$@"
