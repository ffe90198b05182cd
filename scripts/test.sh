#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The tests
# labelled "server" talk to a private sound server that this script starts
# for the run and stops afterwards, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${CORVELA_BUILD_DIR:-build}"

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

server_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-pulse.XXXXXX")"
cleanup() {
  scripts/pulse-server.sh stop "$server_dir" || true
  rm -rf "$server_dir"
}
trap cleanup EXIT
eval "$(scripts/pulse-server.sh start "$server_dir")"

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The same suite under the sanitizers, both modes under valgrind, and a short
# fuzzing run of the command line and the event writer.
scripts/sanitize.sh
scripts/memcheck.sh "$build/CorvelaAudioHelper"
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh 20; fi
