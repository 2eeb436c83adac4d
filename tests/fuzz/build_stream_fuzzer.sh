#!/usr/bin/env bash
# Builds the bridge stream fuzzer with clang (libFuzzer, address and
# undefined-behaviour sanitizers): the modem model, the frame and stream
# codecs and the harness.
# usage: build_stream_fuzzer.sh SOURCE_DIR OUTPUT
set -euo pipefail
src=$1
out=$2
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Werror \
  -I"$src/sim" \
  "$src/sim/devices/plc_modem.cpp" "$src/sim/protocol/host_frame.cpp" "$src/sim/protocol/bridge_stream.cpp" "$src/sim/protocol/byte_text.cpp" \
  "$src/tests/fuzz/bridge_stream_fuzz.cpp" -o "$out"
