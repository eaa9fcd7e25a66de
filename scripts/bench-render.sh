#!/usr/bin/env bash
# End-to-end throughput of the renderer on a 1080p clip: frames per second and where the time
# goes (the plug-in against decoding, encoding and the colour conversions), with two
# baselines measured in the same run: ffmpeg decoding the clip alone, and the renderer
# without encoding (raw host pixels to /dev/null).
# Usage: scripts/bench-render.sh [frames]   (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-100}

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_render >/dev/null

work=build/bench-render
mkdir -p "$work"
clip="$work/clip1080-$frames.mp4"
if [ ! -f "$clip" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p "$clip"
fi
render=build/native/quorvel-render
effect=(--trigger-x 960 --trigger-y 600 --spread-speed 20 --speed-mean 3 --speed-range 6 --accel-y 0.2)

echo "== baseline: ffmpeg decoding the clip to RGB alone"
start=$(date +%s.%N)
ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -f rawvideo -pix_fmt rgb24 -y /dev/null
end=$(date +%s.%N)
awk -v f="$frames" -v s="$start" -v e="$end" 'BEGIN { printf "decoded %d frames in %.3f s: %.2f frames/s\n", f, e - s, f / (e - s) }'

echo "== renderer, no encoding: clip -> plug-in -> raw host pixels to /dev/null"
"$render" "$clip" "${effect[@]}" --raw-out - --stats >/dev/null

echo "== renderer, end to end: clip -> plug-in -> mp4 (libx264)"
"$render" "$clip" "${effect[@]}" -o "$work/out.mp4" -y --stats
