#!/usr/bin/env bash
# The instruction cost of reading bench_pdf's text pages under two builds of
# the page reader, side by side: callgrind counts the instructions inside
# parse_pdf only (not the making of the pages), divided by the iterations
# the benchmark ran, for each build.
#
#   bench/words_cost.sh OLD/bench_pdf NEW/bench_pdf
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OLD/bench_pdf NEW/bench_pdf" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "words_cost: valgrind is not installed" >&2; exit 2; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
per_iteration() {
  local bench="$1" name="$2" total iterations
  valgrind --tool=callgrind --callgrind-out-file="$out/$name" \
    --toggle-collect='corvane::parser::parse_pdf*' \
    "$bench" --benchmark_filter='^BM_ParseTextPages/' --benchmark_min_time=0.01 \
    --benchmark_format=json >"$out/$name.json" 2>/dev/null
  total="$(callgrind_annotate "$out/$name" 2>/dev/null |
    awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}')"
  iterations="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["iterations"])' "$out/$name.json")"
  echo $(( total / iterations ))
}
old="$(per_iteration "$1" old)"
new="$(per_iteration "$2" new)"
echo "instructions to read the text pages: old $old, new $new"
awk -v o="$old" -v n="$new" 'BEGIN { printf "new/old: %.4f\n", n / o }'
