#!/usr/bin/env bash
# Runs a 64-bit Windows program under wine64 in a prefix of its own inside the build tree,
# made on first use with the null graphics driver (windows work, nothing is displayed).
# WINEPREFIX may be set to use another prefix (the screenshot uses a Japanese one).
set -euo pipefail

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || true)
if [ -z "$loader" ]; then
  echo "wine-run: wine64 is not installed (run scripts/setup.sh)" >&2
  exit 127
fi

here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-${QV_WINE_PREFIX:-$PWD/wine-prefix}}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
export WINEARCH=win64

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.quorvel-ready" ]; then
    "$loader" wineboot -i >/dev/null 2>&1 || true
    graphics=${QV_WINE_GRAPHICS:-null}
    "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f >/dev/null 2>&1
    "$(dirname "$loader")/wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.quorvel-ready"
  fi
) 9>"$WINEPREFIX.lock"

exec "$loader" "$@"
