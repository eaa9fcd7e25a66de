#!/usr/bin/env bash
# Checks that every C and C++ file in the tree is laid out as .clang-format says. With --fix it
# formats them instead. Run by scripts/test.sh, so CI keeps the tree formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
    echo "check-format: $clang_format not found (scripts/setup.sh installs it)" >&2
    exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    "$clang_format" -i "${files[@]}"
    exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$clang_format" --dry-run --Werror "${files[@]}" 2>"$report"; then
    grep -E '^[^ ].*: (error|warning):' "$report" | sed -E 's/:[0-9]+:[0-9]+: (error|warning):.*/: not formatted/' |
        sort -u | head -n 20 >&2
    echo "check-format: run 'bash scripts/check-format.sh --fix'" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"
