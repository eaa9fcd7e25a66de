#!/usr/bin/env bash
# Regenerates the pictures of the effect for the README: docs/demo.gif, the demo at half size
# and every other frame (twice the speeds, four times the acceleration), kept under 2 MB, and
# docs/demo-strip.png, five of its frames side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_render

mkdir -p docs
build/native/quorvel-render \
  --size 320x180 --frames 50 --fps 12.5 \
  --trigger-x 160 --trigger-y 100 --spread-speed 6 \
  --speed-mean 1.5 --speed-range 3 --accel-x 0 --accel-y 0.16 \
  --red 12 --green 14 --blue 36 \
  -o docs/demo.gif -o docs/demo-strip.png --sheet 0,10,20,30,49 --sheet-columns 5
echo "docs: wrote docs/demo.gif ($(stat -c %s docs/demo.gif) bytes) and docs/demo-strip.png ($(stat -c %s docs/demo-strip.png) bytes)"
