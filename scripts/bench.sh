#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench), starts a private sound
# server when none answers, measures every figure and prints the table:
# figure, measured value, target, pass/fail. The table also goes to
# bench/RESULTS.md with the machine and the command.
#
#   scripts/bench.sh
#
# BENCH_SECONDS      length of the capture cost run (default 60)
# BENCH_CADENCE_SECONDS  length of the delivery cadence run (default 20)
# BENCH_PAUSE_SECONDS  reader pause longer than the tool buffers (default 14)
# BENCH_WATCH_POLLS  polls of the real binary in meeting-watch mode (default 15)
# BENCH_SIM_POLLS    polls on the simulated system (default 100000)
# Exits 1 when a figure misses its target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${BENCH_SECONDS:-60}"
cadence_seconds="${BENCH_CADENCE_SECONDS:-20}"
pause_seconds="${BENCH_PAUSE_SECONDS:-14}"
watch_polls="${BENCH_WATCH_POLLS:-15}"
sim_polls="${BENCH_SIM_POLLS:-100000}"
build=build-bench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVELA_BUILD_BENCHMARKS=ON \
  -DCORVELA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target CorvelaAudioHelper bench_capture_block \
  bench_watch_simulated bench_watch_server bench_pulse_client >/dev/null

out="$(mktemp -d "${TMPDIR:-/tmp}/corvela-bench.XXXXXX")"
started_server=""
cleanup() {
  if [ -n "$started_server" ]; then scripts/pulse-server.sh stop "$started_server" || true; fi
  rm -rf "$out"
}
trap cleanup EXIT
if ! pactl info >/dev/null 2>&1; then
  eval "$(scripts/pulse-server.sh start)"
  started_server="$CORVELA_PULSE_DIR"
fi

echo "capture cost (${seconds} s) and delivery cadence (${cadence_seconds} s)..." >&2
python3 bench/capture_bench.py "$build/CorvelaAudioHelper" "$seconds" "$cadence_seconds" \
  "$pause_seconds" >"$out/capture.txt"
echo "capture interleaving..." >&2
"$build/bench/bench_capture_block" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/block.json" 2>/dev/null
echo "meeting watch with 50 clients (${watch_polls} polls of the tool)..." >&2
python3 bench/watch_server_bench.py "$build/CorvelaAudioHelper" "$build/bench/bench_watch_server" \
  "$build/bench/bench_pulse_client" "$watch_polls" >"$out/watch_server.txt"
echo "meeting watch on the simulated system (${sim_polls} polls)..." >&2
"$build/bench/bench_watch_simulated" "$sim_polls" 1000 >"$out/watch_simulated.txt"

python3 bench/report.py "$out" bench/RESULTS.md \
  "BENCH_SECONDS=$seconds BENCH_CADENCE_SECONDS=$cadence_seconds BENCH_PAUSE_SECONDS=$pause_seconds BENCH_WATCH_POLLS=$watch_polls BENCH_SIM_POLLS=$sim_polls scripts/bench.sh"
