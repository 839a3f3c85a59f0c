#!/usr/bin/env bash
# Checks that kosp includes only point down its layers:
#   runtime < net < client < server < services < bridge
# A source of one layer (its path under kosp/, tests/kosp/, or the bridge)
# may include headers of its own layer and those below. Reads the include
# lines only; prints each upward include with its file and line, and exits
# non-zero when there is one.
#
# Usage: check_layers.sh [TREE]   (TREE defaults to this checkout)
# One awk reads every file: a process per include line took minutes.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

git ls-files --cached --others --exclude-standard -- \
    'kosp/*' 'tests/kosp/*' 'varim/kospbridge/*' 'tests/kospbridge/*' \
  | grep -E '\.(h|hpp|cpp|cc)$' \
  | awk '
    function rank_of_area(area) {
      if (area == "runtime") return 0
      if (area == "net") return 1
      if (area == "client") return 2
      if (area == "server") return 3
      if (area == "services") return 4
      return -1
    }
    # The layer of a source file by its path; -1 for files outside the layers.
    function rank_of_file(path,   part, n) {
      n = split(path, part, "/")
      if (part[1] == "kosp" && n >= 3) return rank_of_area(part[2])
      if (part[1] == "tests" && part[2] == "kosp" && n >= 4) return rank_of_area(part[3])
      if (path ~ /^(varim|tests)\/kospbridge\//) return 5
      return -1
    }
    {
      file = $0
      rank = rank_of_file(file)
      if (rank < 0) next
      checked++
      line = 0
      while ((getline text < file) > 0) {
        line++
        if (text !~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*"kosp\/[a-z_]+\//) continue
        area = text
        sub(/^[^"]*"kosp\//, "", area)
        sub(/\/.*/, "", area)
        if (rank_of_area(area) > rank) {
          shown = text
          sub(/^[[:space:]]+/, "", shown)
          printf "layers: %s:%d includes a higher layer: %s\n", file, line, shown
          upward++
        }
      }
      close(file)
    }
    END {
      if (upward) exit 1
      printf "layers: %d kosp sources include only their own layer and those below\n", checked
    }'
