#!/usr/bin/env bash
# Builds the browser page (the engine in WebAssembly and the page's files, in
# build/web/web/site) and serves it at http://127.0.0.1:8000/ until Ctrl-C. Another port:
# bash scripts/web.sh 8080. The page fetches nothing but its own files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh web
cmake --preset web >/dev/null
cmake --build --preset web --target quorvel_web
port=${1:-8000}
echo "web: serving build/web/web/site at http://127.0.0.1:$port/ (Ctrl-C stops)"
exec python3 -m http.server --bind 127.0.0.1 --directory build/web/web/site "$port"
