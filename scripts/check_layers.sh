#!/usr/bin/env bash
# Checks that kosp includes only point down its layers:
#   runtime < net < client < server < services < bridge
# A source of one layer (its path under kosp/, tests/kosp/, or the bridge)
# may include headers of its own layer and those below. Reads the include
# lines only; prints each upward include with its file and line, and exits
# non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

rank_of_area() {
  case "$1" in
    runtime) echo 0 ;;
    net) echo 1 ;;
    client) echo 2 ;;
    server) echo 3 ;;
    services) echo 4 ;;
    *) echo -1 ;;
  esac
}

# The layer of a source file by its path; -1 for files outside the layers.
rank_of_file() {
  case "$1" in
    kosp/*/*) rank_of_area "$(echo "$1" | cut -d/ -f2)" ;;
    tests/kosp/*/*) rank_of_area "$(echo "$1" | cut -d/ -f3)" ;;
    varim/kospbridge/*|tests/kospbridge/*) echo 5 ;;
    *) echo -1 ;;
  esac
}

status=0
checked=0
while IFS= read -r file; do
  rank=$(rank_of_file "$file")
  [ "$rank" -ge 0 ] || continue
  checked=$((checked + 1))
  while IFS=: read -r line text; do
    area=$(echo "$text" | sed -E 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"kosp/([a-z_]+)/.*|\1|')
    target=$(rank_of_area "$area")
    if [ "$target" -gt "$rank" ]; then
      echo "layers: $file:$line includes a higher layer: $(echo "$text" | sed -E 's/^[[:space:]]+//')"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"kosp/[a-z_]+/' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard -- 'kosp/*' 'tests/kosp/*' 'varim/kospbridge/*' 'tests/kospbridge/*' \
           | grep -E '\.(h|hpp|cpp|cc)$')

if [ "$status" -eq 0 ]; then
  echo "layers: $checked kosp sources include only their own layer and those below"
fi
exit $status
