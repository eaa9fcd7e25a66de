#!/usr/bin/env bash
# The main command: installs what is missing, builds the renderer and the plug-in module, and
# renders the demo from the renderer's built-in picture into out/demo.mp4 and out/demo.gif.
# Extra arguments go to the renderer (e.g. --stats, or another input file).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_render

mkdir -p out
# 640x360, 100 frames at 25 fps: the picture breaks up from a point below its centre and the
# pixels drift down onto a dark blue background.
build/native/quorvel-render \
  --frames 100 --fps 25 \
  --trigger-x 320 --trigger-y 200 --spread-speed 6 \
  --speed-mean 1.5 --speed-range 3 --accel-x 0 --accel-y 0.08 \
  --red 12 --green 14 --blue 36 \
  -o out/demo.mp4 -o out/demo.gif "$@"
echo "demo: wrote out/demo.mp4 and out/demo.gif"
