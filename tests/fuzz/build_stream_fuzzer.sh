#!/usr/bin/env bash
# Builds the bridge stream fuzzer with clang (libFuzzer, address and
# undefined-behaviour sanitizers): the modem model, the bridge's stream
# splitting and the harness.
# usage: build_stream_fuzzer.sh SOURCE_DIR OUTPUT
set -euo pipefail
src=$1
out=$2
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Werror \
  -I"$src/sim" -I"$src/tools/tesmar-sim" \
  "$src/sim/devices/plc_modem.cpp" "$src/tests/fuzz/bridge_stream_fuzz.cpp" -o "$out"
