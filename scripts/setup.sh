#!/usr/bin/env bash
# Installs the Debian packages the project needs: with "demo", only what the demo needs (the
# native build of the renderer and the plug-in module, and ffmpeg); with "web", only what the
# browser page's build needs (clang for WebAssembly and its libraries); without, everything the test
# command needs (the Windows toolchains, Wine, sanitizers, the screenshot tools...). Safe to run
# again: packages that are already present are skipped, and the package index is refreshed only
# when something is missing.
set -euo pipefail

demo_packages=(cmake ninja-build g++ ffmpeg
  libavformat-dev libavcodec-dev libavdevice-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev pkg-config)

web_packages=(cmake ninja-build g++ clang lld wasi-libc libc++-dev-wasm32 libclang-rt-dev-wasm32 frei0r-plugins-dev
  python3)

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev llvm-14
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64
  ffmpeg
  libavformat-dev libavcodec-dev libavdevice-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev pkg-config
  frei0r-plugins-dev melt gdb
  python3 python3-pefile time
  python3-capstone python3-unicorn libmpfr-dev
  xvfb xauth x11-apps imagemagick fonts-ipafont-gothic locales
  obs-studio libobs-dev libx11-dev
  kdenlive shotcut frei0r-plugins xdotool dbus-daemon
  chromium chromium-driver python3-selenium
  wasi-libc libc++-dev-wasm32 libclang-rt-dev-wasm32 lld
)

if [ "${1:-}" = demo ]; then
  packages=("${demo_packages[@]}")
elif [ "${1:-}" = web ]; then
  packages=("${web_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A locale whose decimal mark is a comma: the field text test shows under it that the window's
# number rules do not follow the process locale (it fails when no such locale exists).
if [ -z "${1:-}" ] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "setup: generating the de_DE.UTF-8 locale" >&2
  if grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi
