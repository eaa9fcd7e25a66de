#!/usr/bin/env bash
# End-to-end throughput of the renderer on a 1080p clip against ffmpeg re-encoding the
# renderer's own output with the same settings (libx264 veryfast, CRF 20, yuv420p), both
# measured in the same run, several times; the ratio of the medians is the figure. Also prints
# where the renderer's time went (--stats) and two more baselines: ffmpeg decoding the clip
# alone, and the renderer without encoding (raw host pixels to /dev/null).
# Usage: scripts/bench-render.sh [frames] [runs]   (default 100 frames, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-100}
runs=${2:-5}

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

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== baseline: ffmpeg decoding the clip to RGB alone"
start=$(date +%s.%N)
ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -f rawvideo -pix_fmt rgb24 -y /dev/null
end=$(date +%s.%N)
awk -v f="$frames" -v s="$start" -v e="$end" 'BEGIN { printf "decoded %d frames in %.3f s: %.2f frames/s\n", f, e - s, f / (e - s) }'

echo "== renderer, no encoding: clip -> plug-in -> raw host pixels to /dev/null"
"$render" "$clip" "${effect[@]}" --raw-out - --stats >/dev/null

echo "== renderer, end to end, with where the time went"
"$render" "$clip" "${effect[@]}" -y -o "$work/out.mp4" --stats

echo "== renderer against ffmpeg re-encoding its output with the same settings, $runs runs"
ours=()
theirs=()
cpu_ours=()
cpu_theirs=()
TIMEFORMAT='%R %U %S'
for ((i = 1; i <= runs; i++)); do
  # Wall time gives frames/s; user + system time is the processor time each one needed, which
  # the other work on a shared machine disturbs less.
  t1=$({ time "$render" "$clip" "${effect[@]}" -y -o "$work/out.mp4" 2>/dev/null; } 2>&1)
  t2=$({ time ffmpeg -hide_banner -loglevel error -nostdin -y -i "$work/out.mp4" -c:v libx264 -preset veryfast \
    -crf 20 -pix_fmt yuv420p -movflags +faststart "$work/again.mp4"; } 2>&1)
  read -r w1 u1 s1 <<<"$t1"
  read -r w2 u2 s2 <<<"$t2"
  a=$(awk -v f="$frames" -v w="$w1" 'BEGIN { printf "%.2f", f / w }')
  b=$(awk -v f="$frames" -v w="$w2" 'BEGIN { printf "%.2f", f / w }')
  ca=$(awk -v u="$u1" -v s="$s1" 'BEGIN { printf "%.2f", u + s }')
  cb=$(awk -v u="$u2" -v s="$s2" 'BEGIN { printf "%.2f", u + s }')
  ours+=("$a")
  theirs+=("$b")
  cpu_ours+=("$ca")
  cpu_theirs+=("$cb")
  echo "run $i: renderer $a frames/s ($ca s of processor time), ffmpeg re-encoding $b frames/s ($cb s)," \
    "ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
awk -v a="$m_ours" -v b="$m_theirs" \
  'BEGIN { printf "medians: renderer %.2f frames/s, ffmpeg re-encoding %.2f frames/s: ratio %.2f (goal: at least 0.9)\n", a, b, a / b }'
c_ours=$(median "${cpu_ours[@]}")
c_theirs=$(median "${cpu_theirs[@]}")
awk -v a="$c_ours" -v b="$c_theirs" \
  'BEGIN { printf "processor time, medians: renderer %.2f s, ffmpeg re-encoding %.2f s: ffmpeg / renderer %.2f\n", a, b, b / a }'
