#!/usr/bin/env bash
# ffmpeg's frei0r filter with the quorvel module against the same command without the filter,
# on a 3840x2160 clip with most pixels in flight (trigger at the centre, the default speeds,
# frames 660 and on of the effect's 734 before the last release), several runs interleaved; the
# ratio of the median frame rates is the figure (goal: at least 0.5). Also timed: the command
# with only the conversion to RGBA the filter needs, and the filter on one thread
# (QUORVEL_THREADS=1).
# Usage: scripts/bench-frei0r.sh [frames] [runs]   (default 40 frames, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-40}
runs=${2:-5}

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_frei0r >/dev/null

work=build/bench-frei0r
mkdir -p "$work"
clip="$work/clip2160-$frames.mp4"
if [ ! -f "$clip" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=3840x2160:rate=25" -frames:v "$frames" \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p "$clip"
fi
# Background 0, 0, 0; trigger 1920, 1080; spread 3; speeds 5 ± 2.5; accelerations 0, 0.1; 25 fps;
# the effect's time starting 660 frames before the clip; times in milliseconds.
params="0/0/0|0.73|0.52|0.0015|0.025|0.05|0.5|0.5005|0.025|-0.00066|y"
export FREI0R_PATH=build/native/frei0r-1

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

source scripts/interleaved-runs.sh
names=(without rgba filter filter_1)
run() {
  case "$1" in
  without) ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -f null - ;;
  rgba) ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf format=rgba -f null - ;;
  filter) ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -vf "frei0r=quorvel:$params" -f null - ;;
  filter_1) QUORVEL_THREADS=1 ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" \
    -vf "frei0r=quorvel:$params" -f null - ;;
  esac
}
time_interleaved
awk -v a="$(median "${rate[filter]}")" -v b="$(median "${rate[without]}")" -v c="$(median "${rate[rgba]}")" \
  -v d="$(median "${rate[filter_1]}")" 'BEGIN {
    printf "with the filter / without: %.2f (goal: at least 0.5); / with only the conversion to RGBA: %.2f; one thread / without: %.2f\n", a / b, a / c, d / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
