#!/usr/bin/env bash
# The test suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the capture tests (the one place where two threads meet: the IO thread and
# the main thread) under ThreadSanitizer, on the simulated audio system and,
# when a sound server is reachable, on the Linux backend too. Tests labelled
# "server" run only when a sound server is reachable (scripts/test.sh starts a
# private one).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

server_label=()
if ! pactl info >/dev/null 2>&1; then server_label=(-LE server); fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" "${server_label[@]}"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
tsan_targets=(capture_tests audio_tests)
tsan_tests='^(Capture|Simulated)'
# The Linux backend's capture (the sound server's thread and the IO procedure
# it calls) against the running server, in the backend's own tests and through
# the tool.
if [ ${#server_label[@]} -eq 0 ] && grep -q '^PULSE_FOUND:INTERNAL=1' build-tsan/CMakeCache.txt; then
  tsan_targets+=(pulse_server_tests pulse_tool_tests)
  tsan_tests='^(Capture|Simulated|PulseCapture\.|ToolOnPulse\.Capture)'
fi
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/scripts/tsan-suppressions.txt" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R "$tsan_tests"
