#!/usr/bin/env bash
# End-to-end throughput of the renderer on a 1080p clip against ffmpeg re-encoding the
# renderer's own output with the same settings (libx264 veryfast, CRF 20, yuv420p), both
# measured in the same run, several times; the ratio of the medians is the figure. Also prints
# where the renderer's time went (--stats) and two more baselines: ffmpeg decoding the clip
# alone, and the renderer without encoding (raw host pixels to /dev/null).
# With --memory, only the peak resident memory instead: the renderer and ffmpeg encoding the same
# 1 s clip (25 frames) with the same settings at 1080p, 4K and, where the memory available allows,
# 8K, against the goal of ffmpeg's figure plus the effect's field (24 bytes a pixel) plus two
# frames of host pixels (6 bytes a pixel each). Twice for each size: the effect starting at the
# centre (few pixels in flight), and every pixel in flight and landing in the frame (what the
# threaded composition lists is largest), where ffmpeg re-encodes the renderer's own output, so
# that both encode the same pictures.
# With --raw4k, the renderer without encoding at 3840x2160 instead: a 4K clip with most pixels in
# flight (trigger at the centre, the effect's time starting 660 frames before the clip), raw host
# pixels to /dev/null with the engine on every core and with --engine module, against ffmpeg
# decoding the same clip to RGB, runs interleaved; the ratio of the median frame rates is the
# figure (goal: at least 0.5).
# Usage: scripts/bench-render.sh [frames] [runs]   (default 100 frames, 5 runs)
#        scripts/bench-render.sh --memory
#        scripts/bench-render.sh --raw4k [frames] [runs]   (default 30 frames, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_render >/dev/null
render=build/native/quorvel-render
work=build/bench-render
mkdir -p "$work"

if [ "${1:-}" = --memory ]; then
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$(awk '/MemAvailable/ { printf "%.1f GiB available", $2 / 1048576 }' /proc/meminfo)"
  printf '%-10s %-9s %9s %9s %9s %6s %s\n' size effect renderer ffmpeg goal ratio "(peak resident memory, MiB)"
  for size in 1920x1080 3840x2160 7680x4320; do
    w=${size%x*}
    h=${size#*x}
    # 8K asks about 10 GiB of the renderer.
    if [ "$w" -ge 7680 ] && [ "$(awk '/MemAvailable/ { print int($2 / 1048576) }' /proc/meminfo)" -lt 14 ]; then
      echo "$size: skipped (less than 14 GiB available)"
      continue
    fi
    clip="$work/clip-$size.mp4"
    if [ ! -f "$clip" ]; then
      ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 25 \
        -c:v libx264 -preset ultrafast -crf 20 -pix_fmt yuv420p "$clip"
    fi
    for effect in centre flight; do
      case $effect in
      centre) settings=() ;;
      flight) settings=(--spread-speed 2000 --speed-mean 1 --speed-range 1 --accel-y 0) ;;
      esac
      /usr/bin/time -f '%M' -o "$work/rss-ours" "$render" "$clip" --trigger-x $((w / 2)) --trigger-y $((h / 2)) \
        "${settings[@]}" -y -o "$work/mem-ours.mp4" 2>/dev/null
      # The same pictures: the clip where the effect leaves it almost as it is, else the output.
      source=$clip
      [ "$effect" = centre ] || source=$work/mem-ours.mp4
      /usr/bin/time -f '%M' -o "$work/rss-theirs" ffmpeg -hide_banner -loglevel error -nostdin -y -i "$source" \
        -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -movflags +faststart "$work/mem-theirs.mp4"
      ours=$(tail -1 "$work/rss-ours")
      theirs=$(tail -1 "$work/rss-theirs")
      awk -v s="$size" -v e="$effect" -v a="$ours" -v b="$theirs" -v w="$w" -v h="$h" 'BEGIN {
        goal = b + w * h * (24 + 2 * 6) / 1024
        printf "%-10s %-9s %9.0f %9.0f %9.0f %6.2f %s\n", s, e, a / 1024, b / 1024, goal / 1024, a / b,
          (a <= goal ? "within the goal" : sprintf("%.0f MiB over the goal", (a - goal) / 1024)) }'
    done
  done
  exit 0
fi

if [ "${1:-}" = --raw4k ]; then
  frames=${2:-30}
  runs=${3:-5}
  clip="$work/clip2160-$frames.mp4"
  if [ ! -f "$clip" ]; then
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=3840x2160:rate=25" -frames:v "$frames" \
      -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p "$clip"
  fi
  effect=(--trigger-x 1920 --trigger-y 1080 --selection-first -660)
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "== where the renderer's time went (engine on every core)"
  "$render" "$clip" "${effect[@]}" --raw-out /dev/null --stats
  source scripts/interleaved-runs.sh
  names=(decoding threads module)
  run() {
    case "$1" in
    decoding) ffmpeg -hide_banner -loglevel error -nostdin -i "$clip" -f rawvideo -pix_fmt rgb24 -y /dev/null ;;
    threads) "$render" "$clip" "${effect[@]}" --raw-out /dev/null 2>/dev/null ;;
    module) "$render" "$clip" "${effect[@]}" --engine module --raw-out /dev/null 2>/dev/null ;;
    esac
  }
  time_interleaved
  awk -v a="$(median "${rate[threads]}")" -v b="$(median "${rate[decoding]}")" -v c="$(median "${rate[module]}")" \
    'BEGIN { printf "renderer to raw / ffmpeg decoding: %.2f (goal: at least 0.5); with --engine module: %.2f\n", a / b, c / b }'
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

frames=${1:-100}
runs=${2:-5}

clip="$work/clip1080-$frames.mp4"
if [ ! -f "$clip" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p "$clip"
fi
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
