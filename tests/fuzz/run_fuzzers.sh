#!/usr/bin/env bash
# Runs both fuzzers for a given number of inputs each, at the lowest CPU
# priority and one job, from their seed corpora, and prints libFuzzer's
# closing figures: inputs run, coverage (cov: edges, ft: features), speed.
# usage: run_fuzzers.sh BUILD_DIR COMMUNICATOR_RUNS STREAM_RUNS
set -euo pipefail
build=$1
runs=$2
stream_runs=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total=0
run() {
  local name=$1 fuzzer=$2 seeds=$3 n=$4
  mkdir -p "$work/$name"
  echo "== $name: $n inputs"
  local start=$SECONDS
  # Frames hold at most 128 bytes: longer inputs only slow the search.
  nice -n 19 "$fuzzer" -runs="$n" -seed=1 -max_len=400 -print_final_stats=1 "$work/$name" "$seeds" \
    >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log"; exit 1; }
  grep -E '^#[0-9]+ +DONE' "$work/$name.log" | tail -1
  grep -E 'stat::number_of_executed_units' "$work/$name.log" | tail -1
  echo "   $((SECONDS - start)) s"
  total=$((total + n))
}
run communicator "$build/tests/communicator_fuzz" "$src/tests/fuzz/corpus" "$runs"
run bridge-stream "$build/tests/bridge_stream_fuzz" "$src/tests/fuzz/corpus-stream" "$stream_runs"
echo "== $total inputs in all"
