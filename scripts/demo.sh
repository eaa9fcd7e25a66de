#!/usr/bin/env bash
# The main command: installs what the demo needs if it is missing (not the Windows toolchains:
# those belong to scripts/test.sh), builds the renderer and the plug-in module, and renders the
# demo from the renderer's built-in picture into out/demo.mp4 and out/demo.gif. Where the 32-bit
# Windows toolchain is present, it also builds the shipped quorvel.auf. Extra arguments go to the
# renderer (e.g. --stats).
#
# With --docs instead, regenerates the README's pictures of the effect: docs/demo.gif, the demo
# at half size and every other frame (twice the speeds, four times the acceleration), kept
# under 2 MB, and docs/demo-strip.png, five of its frames side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo
# Its own build tree: the native preset also builds the tests and benchmarks, whose libraries
# the demo does not install.
cmake --preset demo >/dev/null
cmake --build --preset demo --target quorvel_render
render=build/demo/quorvel-render
colours=(--red 12 --green 14 --blue 36)

if [ "${1:-}" = "--docs" ]; then
  mkdir -p docs
  "$render" --size 320x180 --frames 50 --fps 12.5 \
    --trigger-x 160 --trigger-y 100 --spread-speed 6 \
    --speed-mean 1.5 --speed-range 3 --accel-x 0 --accel-y 0.16 "${colours[@]}" \
    -o docs/demo.gif -o docs/demo-strip.png --sheet 0,10,20,30,49 --sheet-columns 5 -y
  echo "docs: wrote docs/demo.gif ($(stat -c %s docs/demo.gif) bytes) and docs/demo-strip.png ($(stat -c %s docs/demo-strip.png) bytes)"
  exit 0
fi

mkdir -p out
# 640x360, 100 frames at 25 fps: the picture breaks up from a point below its centre and the
# pixels drift down onto a dark blue background.
"$render" --frames 100 --fps 25 \
  --trigger-x 320 --trigger-y 200 --spread-speed 6 \
  --speed-mean 1.5 --speed-range 3 --accel-x 0 --accel-y 0.08 "${colours[@]}" \
  -o out/demo.mp4 -o out/demo.gif -y "$@"
echo "demo: wrote out/demo.mp4 and out/demo.gif"

# The plug-in itself, for the editor, where its toolchain is installed (bash scripts/setup.sh
# installs it; scripts/test.sh always builds it).
if command -v i686-w64-mingw32-g++ >/dev/null; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target quorvel >/dev/null
  echo "plug-in: build/win32/quorvel.auf (copy it into the editor's plug-in folder)"
else
  echo "plug-in: not built (no 32-bit Windows toolchain; bash scripts/setup.sh installs it)"
fi
