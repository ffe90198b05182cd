#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The tests
# labelled "server" talk to a private sound server that this script starts
# for the run and stops afterwards, whatever the outcome: PulseAudio for the
# whole suite, then PipeWire for the server tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${CORVELA_BUILD_DIR:-build}"

scripts/install-deps.sh
# The compiler cache spares every build of a run (this one's, the
# sanitizers', the fuzzers') what an earlier run compiled, in whichever clone.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

server_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-pulse.XXXXXX")"
cleanup() {
  scripts/pulse-server.sh stop "$server_dir" || true
  rm -rf "$server_dir"
}
trap cleanup EXIT
eval "$(scripts/pulse-server.sh start "$server_dir")"

ctest_log="$server_dir/ctest.log"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" | tee "$ctest_log"
test_count="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$ctest_log" | tail -1)"

# The Node.js package, against this build (a relative build folder counts
# from the project's root), on the same server. Its development packages
# (TypeScript, Node's type declarations) come from the npm registry, at the
# versions of its lock file.
(cd clients/node && npm ci --no-audit --no-fund && CORVELA_BUILD_DIR="$build" npm test)

# The tests labelled "server" once more, against a private PipeWire
# (pipewire, wireplumber and pipewire-pulse), the sound server of current
# Linux desktops; the private servers those tests start are PipeWire too.
# The Node package's tests against the real sound server run there as well.
pipewire_log="$server_dir/ctest-pipewire.log"
(
  pipewire_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-pipewire.XXXXXX")"
  trap 'scripts/pipewire-server.sh stop "$pipewire_dir" || true; rm -rf "$pipewire_dir"' EXIT
  unset PULSE_COOKIE
  eval "$(scripts/pipewire-server.sh start "$pipewire_dir")"
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -L server | tee "$pipewire_log"
  (cd clients/node && CORVELA_BUILD_DIR="$build" node --test test/server.test.mjs)
)
pipewire_count="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$pipewire_log" | tail -1)"

# The same suite under the sanitizers, both modes under valgrind, and a short
# fuzzing run of the command line and the event writer.
scripts/sanitize.sh
scripts/memcheck.sh "$build/CorvelaAudioHelper"
scripts/fuzz.sh 20

# The macOS build, compiled for both architectures against the macOS SDK
# sysroot that MACOS_SDK names, and the deliberate breakages it must catch.
if [ -n "${MACOS_SDK:-}" ]; then
  scripts/macos-check.sh
  scripts/macos-check.sh --breakages
else
  echo "macOS compile check skipped: set MACOS_SDK to a macOS 14.2 (or later) SDK sysroot to run it"
fi

# The suite's count once more, last, after the extra runs' own output.
echo "tests: ${test_count:-0} passed, 0 failed"
echo "server tests on PipeWire: ${pipewire_count:-0} passed, 0 failed"
