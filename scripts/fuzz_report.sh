# Sourced by fuzz.sh and test.sh: what a failed fuzz target shows. The
# report from its first error line (the stack, not only the shadow-byte
# legend that ends it) and the crashing input in base64 when it is small,
# so that a failure seen only on another machine can be replayed here:
#   base64 -d > input; build/fuzz/fuzz/NAME input
report_failure() {
  local name=$1 lines=${2:-60}
  local log=build/fuzz/$name.log first input
  first=$(grep -n -m1 -E '^==[0-9]+== ?ERROR|runtime error:|ERROR: libFuzzer' "$log" | cut -d: -f1 || true)
  if [ -n "$first" ]; then
    sed -n "${first},$((first + lines))p" "$log"
  else
    tail -"$lines" "$log"
  fi
  for input in build/fuzz/"$name"-crash-* build/fuzz/"$name"-leak-* build/fuzz/"$name"-timeout-* \
               build/fuzz/"$name"-oom-* build/fuzz/"$name"-slow-unit-*; do
    [ -f "$input" ] || continue
    if [ "$(stat -c %s "$input")" -le 8192 ]; then
      echo "fuzz: $(basename "$input") in base64:"; base64 -w 0 "$input"; echo
    else
      echo "fuzz: $(basename "$input") is $(stat -c %s "$input") bytes"
    fi
  done
}
