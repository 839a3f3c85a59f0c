#!/usr/bin/env bash
# The layer check on a small tree of its own: includes that point down or
# stay in their layer pass; each include that points up is printed with its
# file and line, and fails the check.
set -euo pipefail
check=$(realpath "${1:?usage: test_check_layers.sh PATH/TO/check_layers.sh}")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cd "$tree"
git init -q .

put() { mkdir -p "$(dirname "$1")"; printf '%s\n' "${@:2}" > "$1"; }
fail() { echo "FAIL: $*"; echo "---- output:"; cat "$tree/out"; exit 1; }

put kosp/runtime/a.h '#pragma once' '#include <string>' '#include "kosp/runtime/b.h"'
put kosp/net/n.cpp '#include "kosp/runtime/a.h"' '  #  include "kosp/net/n.h"'
put kosp/services/s.cpp '#include "kosp/server/x.h"' '#include "kosp/client/c.h"'
put tests/kosp/client/test_c.cpp '#include "kosp/net/n.h"'
put varim/kospbridge/b.cpp '#include "kosp/services/s.h"'
put tests/kospbridge/test_b.cpp '#include "kosp/services/s.h"'
put varim/other.cpp '#include "kosp/services/s.h"'   # outside the layers
put kosp/net/notes.txt '#include "kosp/server/x.h"'  # not a source

bash "$check" "$tree" > out 2>&1 || fail "a tree whose includes point down was refused"
grep -qx 'layers: 6 kosp sources include only their own layer and those below' out \
  || fail "the count of checked sources is wrong"

# Upward includes, one per layer boundary kind, each at its own line.
put kosp/runtime/up.h '#pragma once' '#include "kosp/net/n.h"'
put kosp/client/up.cpp '// text' '' ' # include "kosp/services/s.h"'
put tests/kosp/net/test_up.cpp '#include "kosp/client/c.h"'
put kosp/server/ok.cpp '#include "kosp/server/x.h"'

status=0
bash "$check" "$tree" > out 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "upward includes did not fail the check (exit $status)"
for expected in \
    'layers: kosp/runtime/up.h:2 includes a higher layer: #include "kosp/net/n.h"' \
    'layers: kosp/client/up.cpp:3 includes a higher layer: # include "kosp/services/s.h"' \
    'layers: tests/kosp/net/test_up.cpp:1 includes a higher layer: #include "kosp/client/c.h"'; do
  grep -qxF "$expected" out || fail "missing: $expected"
done
[ "$(grep -c 'includes a higher layer' out)" -eq 3 ] || fail "an include was reported that points down"
grep -q 'include only their own layer' out && fail "the success line was printed on failure"
echo "layer check: passes a clean tree, reports and fails each upward include"
