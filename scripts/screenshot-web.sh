#!/usr/bin/env bash
# Regenerates docs/web-page.png, the README's picture of the browser page, in headless Chromium
# (builds the page with the native preset first).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target quorvel_web
/usr/bin/python3 tests/web/screenshot.py --site build/native/web/site --out docs/web-page.png
