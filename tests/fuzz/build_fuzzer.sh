#!/usr/bin/env bash
# Builds the communicator fuzzer with clang (libFuzzer, address and
# undefined-behaviour sanitizers): the firmware module and its stand-ins in
# the chip view, the harness as a host program.
# usage: build_fuzzer.sh SOURCE_DIR OUTPUT
set -euo pipefail
src=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
gcc_include=$(gcc -print-file-name=include)
chip=(-std=c++17 -O1 -g $san -nostdinc -isystem "$gcc_include" -ffreestanding -fno-exceptions -fno-rtti
      -fno-threadsafe-statics -DTESMAR_HOST=1 -include "$src/platform/host/include/platform_names.h"
      -I"$src/platform/include" -I"$src/platform/host/include" -I"$src/platform" -I"$src/firmware"
      -I"$src/tests/fuzz" -Wall -Wextra -Werror)
clang++ "${chip[@]}" -c "$src/firmware/apps/comunicador.cpp" -o "$work/comunicador.o"
clang++ "${chip[@]}" -c "$src/tests/fuzz/communicator_stubs.cpp" -o "$work/stubs.o"
clang++ -std=c++17 -O1 -g $san -Wall -Wextra -Werror \
  -I"$src/tests/fuzz" -c "$src/tests/fuzz/communicator_fuzz.cpp" -o "$work/harness.o"
clang++ -fsanitize=fuzzer,address,undefined "$work/comunicador.o" "$work/stubs.o" "$work/harness.o" -o "$out"
