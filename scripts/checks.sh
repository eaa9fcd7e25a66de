#!/usr/bin/env bash
# Reliability checks, run by scripts/test.sh after the three presets:
#   0. the shipped 32-bit DLL registers no structured exception handler, which its "no SEH"
#      flag promises Windows (build/win32/quorvel.auf);
#   1. the native test suite built with clang under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build/asan);
#   2. the threaded engine's tests built with clang under ThreadSanitizer (build/tsan), and the
#      renderer's row workers' (build/tsan-render);
#   3. every libFuzzer target (build/fuzz) for a bounded time from its committed seed corpus,
#      copied to a temporary working corpus so the checkout is never modified.
# Exits non-zero if a build fails, a test fails, or a fuzzer finds a fault.
# QV_FUZZ_SECONDS (default 60) sets the time per fuzzer; the fuzzers run side by side.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-60}
failed=0

# allocator_may_return_null: the engine's tests ask for fields too large to allocate and expect
# the plug-in to carry on without one, as it does when malloc fails in a host.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}
fi

echo "== 32-bit DLL: no structured exception handler behind its no-SEH flag"
dll=build/win32/quorvel.auf
if [ ! -f "$dll" ]; then
    cmake --preset win32 >/dev/null && cmake --build --preset win32 --target quorvel >/dev/null
fi
# A handler is registered by linking a record into the chain at fs:[0]; no instruction of the
# image may touch that word.
dll_flags=$(i686-w64-mingw32-objdump -p "$dll" | awk '/^DllCharacteristics/ {print $2}')
if (( (16#${dll_flags:-0} & 0x400) == 0 )); then
    echo "checks: $dll lacks the no-SEH flag" >&2
    failed=1
elif seh=$(i686-w64-mingw32-objdump -d "$dll" | grep -E '%fs:0x0([^0-9a-fx]|$)'); then
    echo "checks: $dll links an exception handler at fs:[0] but claims no SEH:" >&2
    echo "$seh" | head -n 5 >&2
    failed=1
else
    echo "$dll: no-SEH flag set, no instruction touches fs:[0]"
fi

echo "== sanitizers: configure and build (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
if CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV_SANITIZE=ON -DQV_BUILD_BENCHMARKS=OFF >/dev/null &&
    cmake --build build/asan -j "$jobs"; then
    echo "== sanitizers: native tests"
    # Modules stay loaded until exit (see keep_modules_loaded.c), so a field the exit message
    # never released is not mistaken for a leak.
    clang -shared -fPIC -O1 -o build/asan/keep_modules_loaded.so scripts/keep_modules_loaded.c &&
        LD_PRELOAD="$PWD/build/asan/keep_modules_loaded.so" \
            ctest --test-dir build/asan -j "$jobs" --output-on-failure || failed=1
else
    echo "checks: the sanitizer build failed" >&2
    failed=1
fi

echo "== threads: the threaded engine's tests under ThreadSanitizer"
# The generator's jump is arithmetic on one thread: left out here, it is tested natively.
if CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
        -DQV_BUILD_BENCHMARKS=OFF -DQV_BUILD_TOOLS=OFF >/dev/null &&
    cmake --build build/tsan -j "$jobs" --target parallel_test; then
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        build/tsan/tests/engine/parallel_test --gtest_brief=1 --gtest_filter='-RandomJump.*' || failed=1
else
    echo "checks: the ThreadSanitizer build failed" >&2
    failed=1
fi

echo "== threads: the renderer's row workers under ThreadSanitizer"
# A build of its own: the engine's above leaves the tools out.
if CC=clang CXX=clang++ cmake -S . -B build/tsan-render -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
        -DQV_BUILD_BENCHMARKS=OFF >/dev/null &&
    cmake --build build/tsan-render -j "$jobs" --target row_slices_test; then
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        build/tsan-render/tests/render/row_slices_test --gtest_brief=1 || failed=1
else
    echo "checks: the ThreadSanitizer build of the renderer's parts failed" >&2
    failed=1
fi

echo "== fuzzers: configure and build"
fuzzers=(process_frame:256 edit_sequence:1024 field_text:64 frei0r:256)
targets=()
for entry in "${fuzzers[@]}"; do targets+=("fuzz_${entry%%:*}"); done
if ! { CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DQV_BUILD_FUZZERS=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF \
           -DQV_BUILD_TOOLS=OFF >/dev/null &&
       cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"; }; then
    echo "checks: the fuzzer build failed" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== fuzzers: ${fuzz_seconds} s each from fuzz/corpus (working copies in $work)"
pids=()
for entry in "${fuzzers[@]}"; do
    name=${entry%%:*}
    max_len=${entry##*:}
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    cp fuzz/corpus/"$name"/* "$work/$name/corpus/"
    dict=()
    if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
    build/fuzz/fuzz/fuzz_"$name" "$work/$name/corpus" "${dict[@]}" \
        -max_total_time="$fuzz_seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
        >"$work/$name/log" 2>&1 &
    pids+=($!)
done

for i in "${!fuzzers[@]}"; do
    name=${fuzzers[$i]%%:*}
    status=0
    wait "${pids[$i]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
        echo "fuzz_$name: ${runs:-?} executions, no fault"
    else
        failed=1
        echo "fuzz_$name: FAILED (exit $status) after ${runs:-?} executions; log:" >&2
        grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$work/$name/log" | tail -n 60 >&2
        for artifact in "$work/$name/artifacts"/*; do
            [ -e "$artifact" ] || continue
            echo "  input $(basename "$artifact") (base64): $(base64 -w0 "$artifact")" >&2
        done
    fi
done

exit "$failed"
