#!/usr/bin/env bash
# The Mac acceptance kit. On a Mac, in one command and about ten minutes: it
# builds the tool and its tests, runs the tests that need no sound server,
# runs the tool for real, and prints one Markdown table, a row per check with
# PASS, FAIL or SKIP and what was measured, to attach to an issue in the
# project's tracker.
#
#   scripts/macos-acceptance.sh [--permission-missing] [--build-dir DIR]
#
# Needs macOS 14.2 or later, Xcode or its Command Line Tools, CMake 3.25 or
# later, and GoogleTest for the tests (brew install cmake googletest; without
# GoogleTest the test row is SKIP).
#
# What it does to the Mac, for a few seconds each: plays a 1 kHz tone with
# afplay; when there are two or more output devices, makes another one the
# default output and then sets the first one back; opens the default input
# and output devices at once. The first run may ask whether the terminal may
# record system audio and use the microphone: allow both.
#
# --permission-missing: run this after turning the terminal off under System
# Settings → Privacy & Security → Screen & System Audio Recording (System
# Audio Recording Only). It adds two rows: what --probe says then, and whether
# capture says it receives only silence while a tone plays (about 40 s).
#
# Everything measured stays in <build dir>/acceptance-results/: the timeline of each
# run (the tool's standard error, with times), the captured audio, and the
# table as report.md.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-acceptance"
permission_missing=0
while [ $# -gt 0 ]; do
  case "$1" in
    --permission-missing) permission_missing=1 ;;
    --build-dir) build="$2"; shift ;;
    *) echo "usage: $0 [--permission-missing] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
out="$build/acceptance-results"
tool="$build/CorvelaAudioHelper"
kit="$build/acceptance"
tone_hz=1000

# --- Small helpers ---------------------------------------------------------

rows=()
failures=0
# row CHECK RESULT MEASURED: one row of the table, echoed as it is decided.
row() {
  local measured="${3//|/\\|}"
  rows+=("| $((${#rows[@]} + 1)) | $1 | $2 | $measured |")
  [ "$2" = FAIL ] && failures=$((failures + 1))
  printf '  %-4s %s: %s\n' "$2" "$1" "$3" >&2
}

# calc EXPRESSION: floating-point arithmetic, two decimals.
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# holds CONDITION: awk decides a floating-point comparison.
holds() { awk "BEGIN { exit !($1) }"; }

# event_time TIMELINE TEXT: the time of the first event that starts with TEXT
# (the runner's timeline: "<seconds> <event>"), or nothing.
event_time() {
  awk -v text="$2" 'index(substr($0, index($0, " ") + 1), text) == 1 { print $1; exit }' "$1"
}
# tool_line TIMELINE PREFIX: the first standard-error line of the tool that
# starts with PREFIX.
tool_line() {
  awk -v text="stderr $2" '{ rest = substr($0, index($0, " ") + 1) }
    index(rest, text) == 1 { print substr(rest, 8); exit }' "$1"
}
# field LINE KEY: the value of KEY=value in a line of space-separated fields.
field() {
  awk -v key="$2=" '{ for (i = 1; i <= NF; i++) if (index($i, key) == 1) { print substr($i, length(key) + 1); exit } }' <<<"$1"
}
# summary TIMELINE KEY: a value of the runner's summary line.
summary() { field "$(grep '^summary ' "$1")" "$2"; }
# analyse RAW FROM TO KEY: one measurement of the captured audio.
analyse() { "$kit/acceptance-analyse" "$1" "$rate" "$channels" "$2" "$3" | sed -n "s/^$4=//p"; }

restore_output=""
duplex_pid=""
cleanup() {
  [ -n "$restore_output" ] && "$kit/acceptance-output-device" set "$restore_output" 2>/dev/null
  [ -n "$duplex_pid" ] && kill "$duplex_pid" 2>/dev/null
}
trap cleanup EXIT

# --- The steps -------------------------------------------------------------

check_system() {
  local version
  version="$(sw_vers -productVersion 2>/dev/null)"
  if [ "$(uname -s)" != Darwin ]; then
    echo "macos-acceptance: this kit runs on a Mac" >&2
    exit 2
  fi
  if awk -v v="$version" 'BEGIN { split(v, n, "."); exit !(n[1] > 14 || (n[1] == 14 && n[2] >= 2)) }'; then
    row "macOS 14.2 or later" PASS "macOS $version ($(sw_vers -buildVersion)), $(uname -m)"
  else
    row "macOS 14.2 or later" FAIL "macOS $version: process taps need 14.2"
    finish
  fi
}

build_everything() {
  local started=$SECONDS tests=ON
  mkdir -p "$build"
  if ! cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1; then
    tests=OFF
    mv "$build/configure.log" "$build/configure.tests.log"
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVELA_BUILD_TESTS=OFF \
      >"$build/configure.log" 2>&1
  fi
  if cmake --build "$build" -j "$(sysctl -n hw.ncpu)" >"$build/build.log" 2>&1 && [ -x "$tool" ]; then
    row "build (universal tool, tests $tests, kit programs)" PASS "$((SECONDS - started)) s"
  else
    row "build" FAIL "$(grep -m3 -E 'error' "$build/build.log" "$build/configure.log" | tr '\n' ' ')"
    finish
  fi
  tests_built=$tests
  mkdir -p "$out"
}

run_tests() {
  if [ "$tests_built" != ON ]; then
    row "tests without a sound server" SKIP "the tests did not configure (GoogleTest missing? brew install googletest): $(grep -m1 -i 'error' "$build/configure.tests.log" 2>/dev/null)"
    return
  fi
  ctest --test-dir "$build" -LE server --output-on-failure >"$out/tests.log" 2>&1
  local result failed
  result="$(grep -E 'tests passed' "$out/tests.log" | tail -1)"
  failed="$(grep -E '^[[:space:]]+[0-9]+ - ' "$out/tests.log" | awk '{print $3}' | head -5 | xargs)"
  if grep -q ', 0 tests failed' <<<"$result"; then
    row "tests without a sound server" PASS "$result"
  else
    row "tests without a sound server" FAIL "${result:-no result}${failed:+; failed: $failed}"
  fi
}

# What --probe says when started from the terminal: the terminal is the
# process the permission belongs to.
probe() {
  local lines status
  lines="$("$tool" --probe </dev/null 2>&1 >/dev/null)"
  status=$?
  echo "$lines" >"$out/probe.log"
  if [ $status -eq 0 ] && grep -q '^info: permission ' <<<"$lines"; then
    row "--probe from the terminal" PASS "exit 0: $(tr '\n' ' ' <<<"$lines")"
  else
    row "--probe from the terminal" FAIL "exit $status: $(tr '\n' ' ' <<<"$lines")"
  fi
}

find_outputs() {
  original_output="$("$kit/acceptance-output-device" default)"
  other_output="$("$kit/acceptance-output-device" list | cut -f1 | grep -v -x -F "$original_output" | head -1)"
  output_count="$("$kit/acceptance-output-device" list | wc -l | xargs)"
}

# One capture of 14 s: nothing plays for 2 s, then the tone for 10 s; with a
# second output device, it becomes the default 6 s in.
capture_run() {
  "$kit/acceptance-tone" "$out/tone.wav" "$tone_hz" 10 -12
  local schedule=(--at 2 "afplay '$out/tone.wav'")
  if [ -n "$other_output" ]; then
    restore_output="$original_output"
    schedule+=(--at 6 "'$kit/acceptance-output-device' set '$other_output'")
  fi
  CORVELA_DIAGNOSTICS=1 "$kit/acceptance-run" --ready "info: audio capture running" --stop-after 14 \
    "${schedule[@]}" --stdout "$out/capture.raw" -- "$tool" \
    >"$out/capture.timeline" 2>"$out/capture.actions.log"
  if [ -n "$restore_output" ]; then
    "$kit/acceptance-output-device" set "$original_output"
    restore_output=""
  fi
  timeline="$out/capture.timeline"
  ready="$(summary "$timeline" ready)"
  local format
  format="$(tool_line "$timeline" "info: format ")"
  rate="$(field "$format" sampleRate)"
  channels="$(field "$format" channels)"
  rate="${rate:-48000}"
  channels="${channels:-2}"
}

capture_starts() {
  if holds "$ready < 0"; then
    row "capture starts" FAIL "no \"capture running\" line; last: $(grep ' stderr ' "$timeline" | tail -1 | cut -d' ' -f3-)"
    return 1
  fi
  row "capture starts" PASS "capture running $(calc "$ready") s after start; $(tool_line "$timeline" "info: output device uid=" | sed 's/^info: //'); ${rate} Hz ${channels} ch"
}

first_byte() {
  local first after tone_at
  first="$(summary "$timeline" first_byte)"
  tone_at="$(calc "$(event_time "$timeline" "action afplay") - $ready")"
  if holds "$first < 0"; then
    row "first byte after capture running" FAIL "no byte before the stop"
    return
  fi
  after="$(calc "$first - $ready")"
  if holds "$after <= 1.0"; then
    row "first byte after capture running" PASS "$after s, while nothing played yet"
  elif holds "$after >= $tone_at && $after - $tone_at <= 1.0"; then
    row "first byte after capture running" PASS "$after s: only once the tone began ($tone_at s)"
  else
    row "first byte after capture running" FAIL "$after s (the tone began at $tone_at s)"
  fi
}

tone_in_capture() {
  local raw="$out/capture.raw" onset frequency level before figure
  onset="$(analyse "$raw" 0 999 onset)"
  before="$(analyse "$raw" 0.3 1.7 peak_db)"
  frequency="$(analyse "$raw" 3.5 5.5 frequency)"
  level="$(analyse "$raw" 3.5 5.5 rms_db)"
  figure="$frequency Hz at $level dBFS RMS (the file: -15.0); peak before the tone $before dBFS; sound from $onset s in the stream, the tone began $(calc "$(event_time "$timeline" "action afplay") - $ready") s after capture running"
  if [ "$(analyse "$raw" 0 999 peak_db)" = "-999.0" ]; then
    figure="every sample is zero: System Audio Recording may not be allowed for the terminal; $figure"
  fi
  if holds "($frequency - $tone_hz) ^ 2 <= 4 && $level > -50"; then
    row "tone in the captured audio" PASS "$figure"
  else
    row "tone in the captured audio" FAIL "$figure"
  fi
}

stream_length() {
  local seconds wall difference losses
  seconds="$(calc "$(summary "$timeline" bytes) / ($rate * $channels * 4)")"
  wall="$(calc "$(summary "$timeline" stop) - $ready")"
  difference="$(calc "$seconds - $wall")"
  losses="$(grep -cE ' stderr info: .* s of audio (dropped|lost)' "$timeline")"
  local figure="$seconds s of audio for $wall s from capture running to the stop byte ($difference s); $losses dropped/lost lines"
  if holds "($difference) ^ 2 <= 0.0625"; then
    row "stream length against the wall clock" PASS "$figure"
  else
    row "stream length against the wall clock" FAIL "$figure"
  fi
}

capture_stops() {
  local status after
  status="$(summary "$timeline" status)"
  after="$(calc "$(summary "$timeline" exit) - $(summary "$timeline" stop)")"
  if [ "$status" = 0 ] && [ -n "$(tool_line "$timeline" "info: done")" ]; then
    row "stop byte: info: done, exit 0" PASS "exit 0, $after s after the stop byte"
  else
    row "stop byte: info: done, exit 0" FAIL "exit $status, $after s after the stop byte; last: $(grep ' stderr ' "$timeline" | tail -1 | cut -d' ' -f3-)"
  fi
}

# The capture diagnostics: the aggregate's input streams, and the buffers of
# the first IO procedure call; the tap's buffers must be among them.
buffer_layout() {
  local aggregate first
  aggregate="$(tool_line "$timeline" "info: diagnostic: aggregate input")"
  first="$(tool_line "$timeline" "info: diagnostic: first callback")"
  if [ -z "$aggregate" ]; then
    row "aggregate input streams (diagnostic)" FAIL "no \"info: diagnostic: aggregate\" line"
  else
    row "aggregate input streams (diagnostic)" PASS "${aggregate#info: diagnostic: }"
  fi
  if [ -z "$first" ]; then
    row "first callback buffer layout (diagnostic)" FAIL "no \"info: diagnostic: first callback\" line"
  elif [ "$(field "$first" buffers)" = "$(field "$aggregate" streams)" ] &&
       [ "$(field "$first" channels)" = "$(field "$aggregate" channels)" ]; then
    row "first callback buffer layout (diagnostic)" PASS "${first#info: diagnostic: }, as the aggregate says"
  else
    row "first callback buffer layout (diagnostic)" FAIL "${first#info: diagnostic: }, unlike the aggregate's streams"
  fi
}

output_switch() {
  if [ -z "$other_output" ]; then
    row "default output changed during capture" SKIP "one output device"
    row "tone goes on after the switch" SKIP "one output device"
    return
  fi
  local switched line_at lost from frequency level
  switched="$(event_time "$timeline" "action '$kit/acceptance-output-device' set")"
  line_at="$(event_time "$timeline" "stderr info: output device changed uid=$other_output")"
  lost="$(grep -m1 -oE 'stderr info: [0-9.]+ s of audio lost' "$timeline" | awk '{print $3}')"
  if [ -n "$line_at" ]; then
    row "default output changed during capture" PASS "\"info: output device changed uid=$other_output\" $(calc "$line_at - $switched") s after the switch; lost: ${lost:-none} s"
  else
    row "default output changed during capture" FAIL "no \"output device changed uid=$other_output\" line; lines after the switch: $(awk -v t="$switched" '$1 > t && $2 == "stderr"' "$timeline" | cut -d' ' -f3- | head -3 | tr '\n' ' ')"
  fi
  from="$(calc "$switched - $ready + 1.5")"
  frequency="$(analyse "$out/capture.raw" "$from" "$(calc "$from + 2")" frequency)"
  level="$(analyse "$out/capture.raw" "$from" "$(calc "$from + 2")" rms_db)"
  if holds "($frequency - $tone_hz) ^ 2 <= 4 && $level > -50"; then
    row "tone goes on after the switch" PASS "$frequency Hz at $level dBFS RMS, 1.5–3.5 s after the switch"
  else
    row "tone goes on after the switch" FAIL "$frequency Hz at $level dBFS RMS, 1.5–3.5 s after the switch"
  fi
}

# Meeting watch sees a process of ours that runs input and output at once.
meeting_watch() {
  "$kit/acceptance-duplex" 12 >"$out/duplex.log" 2>&1 &
  duplex_pid=$!
  local waited=0
  until grep -q '^running ' "$out/duplex.log" || ! kill -0 "$duplex_pid" 2>/dev/null || [ $waited -ge 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! grep -q '^running ' "$out/duplex.log"; then
    row "meeting watch sees input and output of one process" SKIP "the duplex program did not start: $(head -1 "$out/duplex.log")"
    duplex_pid=""
    return
  fi
  CORVELA_DIAGNOSTICS=1 "$kit/acceptance-run" --ready "info: meeting detection running" --stop-after 5 \
    -- "$tool" --watch-meetings >"$out/watch.timeline" 2>&1
  local pid lines listed both status
  pid="$(field "$(head -1 "$out/duplex.log")" pid)"
  lines="$(grep " stderr info: diagnostic: process pid=$pid " "$out/watch.timeline")"
  listed="$(grep -c . <<<"$lines")"
  both="$(grep -c ' input=1 output=1$' <<<"$lines")"
  status="$(summary "$out/watch.timeline" status)"
  wait "$duplex_pid"
  duplex_pid=""
  local figure
  figure="pid $pid listed in $listed polls, running both directions in $both: $(head -1 <<<"$lines" | cut -d' ' -f5-); $(grep -c ' stderr info: diagnostic: process ' "$out/watch.timeline") process lines in all; exit $status; the program's own count: $(tail -1 "$out/duplex.log")"
  if [ "$both" -ge 1 ] && [ "$status" = 0 ]; then
    row "meeting watch sees input and output of one process" PASS "$figure"
  else
    row "meeting watch sees input and output of one process" FAIL "$figure"
  fi
}

# Only with --permission-missing: what the tool does without the permission.
without_permission() {
  if [ $permission_missing -eq 0 ]; then
    row "--probe without the permission" SKIP "run with --permission-missing after turning the terminal off"
    row "capture without the permission: the silence line" SKIP "run with --permission-missing"
    return
  fi
  local lines status
  lines="$("$tool" --probe </dev/null 2>&1 >/dev/null)"
  status=$?
  if grep -q 'authorized' <<<"$lines"; then
    row "--probe without the permission" FAIL "exit $status: $(tr '\n' ' ' <<<"$lines")"
  else
    row "--probe without the permission" PASS "exit $status: $(tr '\n' ' ' <<<"$lines")"
  fi

  "$kit/acceptance-tone" "$out/long-tone.wav" "$tone_hz" 38 -12
  "$kit/acceptance-run" --ready "info: audio capture running" --stop-after 40 \
    --at 1 "afplay '$out/long-tone.wav'" --stdout "$out/silent.raw" -- "$tool" \
    >"$out/silent.timeline" 2>/dev/null
  local timeline="$out/silent.timeline" said ready
  ready="$(summary "$timeline" ready)"
  said="$(event_time "$timeline" "stderr info: capture has received only silence for 30 s")"
  if holds "$ready < 0"; then
    row "capture without the permission: the silence line" SKIP "capture did not start: $(grep ' stderr ' "$timeline" | tail -1 | cut -d' ' -f3-)"
  elif [ -n "$said" ]; then
    row "capture without the permission: the silence line" PASS "$(calc "$said - $ready") s after capture running: $(tool_line "$timeline" "info: capture has received only silence")"
  else
    row "capture without the permission: the silence line" FAIL "no line in 40 s; the audio's peak: $("$kit/acceptance-analyse" "$out/silent.raw" 48000 2 | sed -n 's/^peak_db=//p') dBFS"
  fi
}

finish() {
  local report="$out/report.md"
  mkdir -p "$out"
  {
    echo "### Mac acceptance of CorvelaAudioHelper $(git -C "$here" describe --always --dirty 2>/dev/null)"
    echo
    echo "$(sw_vers -productName) $(sw_vers -productVersion), $(uname -m), $(xcrun clang --version 2>/dev/null | head -1), $(date -u +%Y-%m-%dT%H:%MZ); output devices: ${output_count:-?}"
    echo
    echo "| # | Check | Result | Measured |"
    echo "|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
  } | tee "$report"
  echo >&2
  echo "The table is in $report; attach it to an issue in the project's tracker." >&2
  exit $((failures > 0))
}

# --- The run ---------------------------------------------------------------

echo "Mac acceptance: building, testing, then about a minute of audio checks." >&2
check_system
build_everything
run_tests
probe
find_outputs
capture_run
if capture_starts; then
  first_byte
  tone_in_capture
  stream_length
  capture_stops
  buffer_layout
  output_switch
fi
meeting_watch
without_permission
finish
