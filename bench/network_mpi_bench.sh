#!/usr/bin/env bash
# Speed of a network of native communicator boards run over mpirun's
# processes on this machine (tesmar-sim --network under mpirun -np K):
#
#   bench/network_mpi_bench.sh BUILD [SECONDS] [BOARDS] [RUNS]
#   (default 20 s of board time, 100 boards, best of 3 runs)
#
# Board-seconds of the whole network per wall second in one process without
# mpirun, then with 1 and 2 ranks, the speed-up of 2 ranks over 1, and what
# rank 0 spent a window in the exchanges (waiting for the other rank
# included); once without --out (no log to gather), once with it. The
# figures come from tesmar-sim's own summary (wall time of the run loop,
# after the boards are made). Skipped with a reason where tesmar-sim is
# built without MPI.
set -euo pipefail

build=${1:?usage: network_mpi_bench.sh BUILD [SECONDS] [BOARDS] [RUNS]}
seconds=${2:-20}
boards=${3:-100}
runs=${4:-3}
sim="$build/tools/tesmar-sim"

if ! grep -q '^TESMAR_HAVE_MPI:INTERNAL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "network over processes: skipped (tesmar-sim built without MPI: openmpi-bin, libopenmpi-dev)"
  exit 0
fi
mpirun_words=(mpirun --oversubscribe --mca btl self,vader --mca btl_tcp_if_include lo --mca oob_tcp_if_include lo)
if [ "$(id -u)" -eq 0 ]; then mpirun_words+=(--allow-run-as-root); fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run: prints "board-s-per-wall-s us-a-window".
one_run() {
  local ranks=$1 out=$2 err
  local args=("$sim" --network "$boards" --for "${seconds}s" --speed max)
  if [ "$out" = yes ]; then rm -rf "$scratch/out"; args+=(--out "$scratch/out"); fi
  if [ "$ranks" -eq 0 ]; then
    err=$("${args[@]}" 2>&1 >/dev/null)
  else
    err=$("${mpirun_words[@]}" -np "$ranks" "${args[@]}" 2>&1 >/dev/null)
  fi
  awk -v boards="$boards" '
    /^board time/ { board = $3; wall = $7 }
    /processes, .* board-s per wall-s/ { for (i = 1; i <= NF; ++i) if ($i == "us") us = substr($(i - 1), 2) }
    END { if (wall > 0) printf "%.1f %s\n", board * boards / wall, us == "" ? "-" : us; else print "0 -" }' <<<"$err"
}

# The best of RUNS (the machine may be shared).
best_run() {
  local best="0 -" r
  for ((i = 0; i < runs; ++i)); do
    r=$(one_run "$1" "$2")
    if awk -v a="${r%% *}" -v b="${best%% *}" 'BEGIN { exit !(a > b) }'; then best=$r; fi
  done
  echo "$best"
}

for out in no yes; do
  plain=$(best_run 0 "$out")
  one=$(best_run 1 "$out")
  two=$(best_run 2 "$out")
  label=$([ "$out" = yes ] && echo "with --out (log gathered to rank 0)" || echo "without --out")
  awk -v p="$plain" -v o="$one" -v t="$two" -v boards="$boards" -v s="$seconds" -v label="$label" 'BEGIN {
    split(p, P, " "); split(o, O, " "); split(t, T, " ");
    printf "%d boards, %s s of board time, %s: board-seconds (every board'"'"'s) per wall-second: one process %.0f; mpirun 1 rank %.0f (%s us a window exchanging); 2 ranks %.0f (%s us a window exchanging on rank 0); speed-up of 2 ranks over 1: %.2f\n",
      boards, s, label, P[1], O[1], O[2], T[1], T[2], (O[1] > 0 ? T[1] / O[1] : 0) }'
done
