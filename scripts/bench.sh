#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench), starts a private PulseAudio
# and a private PipeWire (scripts/pulse-server.sh, scripts/pipewire-server.sh),
# measures every figure and prints the table: figure, measured value, target,
# pass/fail. Capture is measured on both servers in the same run; meeting
# watch on PulseAudio. The table also goes to bench/RESULTS.md with the
# machine and the command.
#
#   scripts/bench.sh
#
# BENCH_SECONDS      length of each capture cost trial (default 30)
# BENCH_CADENCE_SECONDS  length of the delivery cadence run (default 15)
# BENCH_PAUSE_SECONDS  reader pause longer than the tool buffers (default 14)
# BENCH_WATCH_POLLS  polls of the real binary in meeting-watch mode (default 15)
# BENCH_SIM_POLLS    polls on the simulated system (default 100000)
#                    (the 100 ms block figures take BENCH_SECONDS per trial too)
# BENCH_BEFORE       a git revision: its tool is built too (build-bench-before)
#                    and measured beside this one, trial by trial
# Exits 1 when a figure misses its target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${BENCH_SECONDS:-30}"
cadence_seconds="${BENCH_CADENCE_SECONDS:-15}"
pause_seconds="${BENCH_PAUSE_SECONDS:-14}"
watch_polls="${BENCH_WATCH_POLLS:-15}"
sim_polls="${BENCH_SIM_POLLS:-100000}"
before="${BENCH_BEFORE:-}"
build=build-bench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVELA_BUILD_BENCHMARKS=ON \
  -DCORVELA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target CorvelaAudioHelper bench_capture_block \
  bench_watch_simulated bench_watch_server bench_pulse_client bench_block_wakeups >/dev/null

out="$(mktemp -d "${TMPDIR:-/tmp}/corvela-bench.XXXXXX")"
cleanup() {
  scripts/pulse-server.sh stop "$out/pulseaudio" >/dev/null 2>&1 || true
  scripts/pipewire-server.sh stop "$out/pipewire" >/dev/null 2>&1 || true
  if [ -d build-bench-before/source ]; then git worktree remove --force build-bench-before/source || true; fi
  rm -rf "$out"
}
trap cleanup EXIT

before_note=""
if [ -n "$before" ]; then
  echo "building the tool at $before..." >&2
  # The same source folder every time, so that its build folder stays valid
  # and only what changed is built again.
  git worktree remove --force build-bench-before/source >/dev/null 2>&1 || true
  git worktree add --detach build-bench-before/source "$before" >/dev/null 2>&1
  cmake -S build-bench-before/source -B build-bench-before/build -DCMAKE_BUILD_TYPE=Release \
    -DCORVELA_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench-before/build -j2 --target CorvelaAudioHelper >/dev/null
  export BEFORE_TOOL="$PWD/build-bench-before/build/CorvelaAudioHelper"
  before_note=" BENCH_BEFORE=$(git rev-parse --short "$before")"
fi

capture_on() {  # server kind, its start script
  echo "capture on $1: cost (3 trials of ${seconds} s) and delivery cadence (${cadence_seconds} s)..." >&2
  (
    eval "$("$2" start "$out/$1")"
    python3 bench/capture_bench.py "$build/CorvelaAudioHelper" "$seconds" "$cadence_seconds" \
      "$pause_seconds" >"$out/capture-$1.txt"
    echo "capture at 100 ms blocks on $1 (3 trials of ${seconds} s)..." >&2
    python3 bench/block_bench.py "$build/CorvelaAudioHelper" "$seconds" >"$out/block-$1.txt"
    if [ "$1" = pulseaudio ]; then
      echo "meeting watch with 50 clients (${watch_polls} polls of the tool)..." >&2
      python3 bench/watch_server_bench.py "$build/CorvelaAudioHelper" \
        "$build/bench/bench_watch_server" "$build/bench/bench_pulse_client" "$watch_polls" \
        >"$out/watch_server.txt"
    fi
  )
  "$2" stop "$out/$1" >/dev/null
}
capture_on pulseaudio scripts/pulse-server.sh
capture_on pipewire scripts/pipewire-server.sh

echo "capture interleaving..." >&2
"$build/bench/bench_capture_block" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/block.json" 2>/dev/null
echo "hand-overs per second at 512-frame callbacks, 100 ms blocks (10 s)..." >&2
"$build/bench/bench_block_wakeups" 10 100 >"$out/block_wakeups.txt"
echo "meeting watch on the simulated system (${sim_polls} polls)..." >&2
"$build/bench/bench_watch_simulated" "$sim_polls" 1000 >"$out/watch_simulated.txt"

python3 bench/report.py "$out" bench/RESULTS.md \
  "BENCH_SECONDS=$seconds BENCH_CADENCE_SECONDS=$cadence_seconds BENCH_PAUSE_SECONDS=$pause_seconds BENCH_WATCH_POLLS=$watch_polls BENCH_SIM_POLLS=$sim_polls$before_note scripts/bench.sh"
