#!/usr/bin/env bash
# Installs what is missing, builds the three targets and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
failed=0

echo "== layout: every C and C++ file as .clang-format says"
bash scripts/check-format.sh || failed=1

for preset in native win64 win32; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DQV_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || failed=1
done

if [ -f scripts/checks.sh ]; then
  bash scripts/checks.sh || failed=1
fi

exit "$failed"
