#!/usr/bin/env bash
# Regenerates docs/frei0r-ffmpeg.png: frame 30 of a 25 fps test clip rendered by ffmpeg's frei0r
# filter with the quorvel module from the native build, with the demo's settings
# (trigger 320, 200; spread speed 6; initial speed 1.5 ± 1.5; acceleration 0, 0.08; background
# 12, 14, 36), written as the module's parameters (the window's values over their factors).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_frei0r
mkdir -p docs
params="$(printf '%s|' 0.047058823529411764/0.054901960784313725/0.1411764705882353 \
  0.032 0.02 0.0006 0.0015 0.003 0 0.0008 0.025 0)y"
FREI0R_PATH=build/native/frei0r-1 ffmpeg -v error -nostdin -y \
  -f lavfi -i testsrc2=size=640x360:rate=25 \
  -vf "frei0r=quorvel:${params},select=eq(n\,30)" -frames:v 1 docs/frei0r-ffmpeg.png
echo "docs: wrote docs/frei0r-ffmpeg.png ($(stat -c %s docs/frei0r-ffmpeg.png) bytes)"
