#!/usr/bin/env bash
# The OBS filter's live budget (docs/benchmarks.md): 1080p at 60 fps and 4K at 30 fps, each
# with the engine on one thread and on one per processor, in the real libobs under Xvfb.
# Prints the machine, the load before and after each run, and the program's figures.
#   bash scripts/bench-obs.sh [SECONDS]       (after the native build; 10 s a run by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bench=build/native/bench/obs_live_bench
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
for size in "1920 1080 60" "3840 2160 30"; do
  for threads in 1 0; do
    echo "== $size, QUORVEL_THREADS=$threads (0: one per processor); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    QUORVEL_THREADS=$threads xvfb-run -a -s "-screen 0 640x480x24" "$bench" $size "$seconds"
    echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
