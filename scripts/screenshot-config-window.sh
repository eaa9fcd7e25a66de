#!/usr/bin/env bash
# Takes docs/config-window.png: the configuration window of the 64-bit Windows build, after a
# refresh with the default settings, as a real window under Xvfb. Wine runs with its X11
# driver in a Japanese prefix of its own (ANSI code page 932 from LANG=ja_JP.UTF-8), so the
# Shift-JIS labels show; Debian's IPA Gothic stands in for the requested Japanese face.
# Not part of the test run. Needs: xvfb, imagemagick, locales, fonts-ipafont-gothic, wine64.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-docs/config-window.png}
# QV_SCREENSHOT_BUILD may name another configured 64-bit Windows build tree.
build=${QV_SCREENSHOT_BUILD:-build/win64}
work=build/screenshot
mkdir -p "$work"

if [ "$build" = build/win64 ]; then
  cmake --preset win64 >/dev/null
fi
cmake --build "$build" --target show_config_window quorvel >/dev/null

# A ja_JP.UTF-8 locale generated into the build tree, reached through LOCPATH, so the system's
# locale setup is left alone.
if ! locale -a 2>/dev/null | grep -qiE '^ja_JP\.utf-?8$'; then
  if [ ! -d "$work/locale/ja_JP.UTF-8" ]; then
    mkdir -p "$work/locale"
    localedef -i ja_JP -f UTF-8 -c "$work/locale/ja_JP.UTF-8"
  fi
  export LOCPATH=$PWD/$work/locale
fi
# Set for Wine alone (below), not for this shell.
japanese=(LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)

display=:${QV_SCREENSHOT_DISPLAY:-97}
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  [ -n "${show_pid:-}" ] && kill "$show_pid" 2>/dev/null || true
  WINEPREFIX=$PWD/$work/wine-prefix-ja /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

export WINEPREFIX=$PWD/$work/wine-prefix-ja QV_WINE_GRAPHICS=x11
log=$work/show.log
: >"$log"
env "${japanese[@]}" cmake/wine-run.sh "$build/tests/ui/show_config_window.exe" "Z:$PWD/$build/quorvel.auf" 30 >"$log" 2>&1 &
show_pid=$!
for _ in $(seq 600); do
  grep -q ready "$log" && break
  kill -0 "$show_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q ready "$log" || { echo "the window did not come up" >&2; exit 1; }
sleep 1

# The configuration window lies at the screen's top left corner, 320 × 276 pixels.
import -display "$display" -window root -crop 320x276+0+0 +repage "$out"
echo "wrote $out"
