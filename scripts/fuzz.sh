#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan, in build-fuzz) and
# runs each for the given number of seconds, starting from its seed corpus in
# tests/fuzz/corpus/<target>/. Fails on any crash, leak or broken rule; the
# reproducer is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]    (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
build=build-fuzz
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVELA_BUILD_FUZZERS=ON -DCORVELA_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$sanitizers" -DCMAKE_C_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=(options event_lines)
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "fuzz_$target: ${seconds} s" >&2
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "tests/fuzz/corpus/$target" \
      >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target: FAILED (see $build/fuzz_$target.log and $build/artifacts/)" >&2
    tail -40 "$build/fuzz_$target.log" >&2
    status=1
    continue
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$target.log")"
  echo "fuzz_$target: ok, ${runs:-?} runs" >&2
done
exit $status
