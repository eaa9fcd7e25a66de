#!/usr/bin/env bash
# The OBS filter's live budget (docs/benchmarks.md): 1080p at 60 fps and 4K at 30 fps in the
# real libobs under Xvfb, each with OBS's output read back every frame (as a recording does) and
# "light" (nothing reads the output back), repeated REPEATS times with the runs interleaved. Each
# run measures OBS without the filter, with it steady, and with it rebuilt every second. Prints
# the machine, the load before and after each run, and the program's figures.
#   bash scripts/bench-obs.sh [SECONDS] [REPEATS]   (after the native build; 10 s, 3 repeats)
# Where others benchmark on the same machine, run it under their lock (flock LOCKFILE bash ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
repeats=${2:-3}
bench=build/native/bench/obs_live_bench
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
for repeat in $(seq 1 "$repeats"); do
  for size in "1920 1080 60" "3840 2160 30"; do
    for setup in full light; do
      echo "== repeat $repeat: $size, $setup; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
      xvfb-run -a -s "-screen 0 640x480x24" "$bench" $size "$seconds" "$setup"
      echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  done
done
