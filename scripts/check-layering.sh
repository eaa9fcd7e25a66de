#!/usr/bin/env bash
# The engine stays a library every host can use:
#   check-layering.sh includes
#       fails if a file of effect/ includes anything from host/ or ui/ (the plug-in's glue and
#       window), so that effect/ builds alone;
#   check-layering.sh symbols GLUE_OBJECTS MODULE...
#       fails if a module other than the plug-in carries the plug-in's state: any writable data
#       symbol (settings record and snapshot, particle field, generator state, window handles...)
#       that the plug-in's glue objects GLUE_OBJECTS (a ;-separated list, as CMake gives it)
#       define, defined again in MODULE (the frei0r module, the OBS module, the browser build).
set -uo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
includes)
    if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](host|ui)/' effect/); then
        echo "check-layering: effect/ includes the plug-in's glue or window:" >&2
        echo "$found" >&2
        exit 1
    fi
    echo "effect/: no include of host/ or ui/"
    ;;
symbols)
    shift
    [ $# -ge 2 ] || { echo "usage: $0 symbols GLUE_OBJECTS MODULE..." >&2; exit 2; }
    IFS=';' read -r -a objects <<<"$1"
    shift
    # Writable data: B/b (zeroed), D/d (initialised), G/g and S/s (small data). Weak objects,
    # type information, DW.ref.* (the compiler's references to the runtime's exception
    # personality, in every C++ object with an unwinding cleanup) and what sanitizers and the
    # compiler make up (__unnamed_N, __asan_*, __ubsan_*) are the same in every module that uses
    # them, and are no state of the plug-in.
    state=$(nm --defined-only "${objects[@]}" 2>/dev/null |
        awk 'NF == 3 && $2 ~ /^[BbDdGgSs]$/ &&
             $3 !~ /^(_ZT[ISV]|DW\.ref\.|__unnamed_|__asan|__ubsan|__odr_asan|__sancov|\.)/ {print $3}' |
        sort -u)
    if [ -z "$state" ]; then
        echo "check-layering: no state symbols found in the plug-in's glue objects" >&2
        exit 2
    fi
    failed=0
    for module in "$@"; do
        carried=$(nm --defined-only "$module" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u |
            comm -12 - <(echo "$state"))
        if [ -n "$carried" ]; then
            echo "check-layering: $module carries the plug-in's state:" >&2
            echo "$carried" | sed 's/^/  /' >&2
            failed=1
        else
            echo "$module: none of the plug-in's $(echo "$state" | wc -l) state symbols"
        fi
    done
    exit "$failed"
    ;;
*)
    echo "usage: $0 includes | symbols GLUE_OBJECTS MODULE..." >&2
    exit 2
    ;;
esac
