#!/bin/bash
# The Mac acceptance kit. On a Mac, in one command and about ten minutes: it
# builds the tool and its tests, runs the tests that need no sound server,
# runs the tool for real, and prints one Markdown table, a row per check with
# PASS, FAIL, SKIP or INFO and what was measured, to attach to an issue in
# the project's tracker. INFO rows record what the Mac does where either
# answer is acceptable; they never fail the run.
#
#   scripts/macos-acceptance.sh [--headset] [--manual] [--permission-missing]
#                               [--microphone-permission-missing] [--build-dir DIR]
#
# Runs with macOS's own /bin/bash 3.2 (and any later bash): it uses no
# associative arrays, mapfile/readarray, case conversion, negative array
# indices, `wait -n`, `|&` or `;&`, and leaves `set -u` off, since bash 3.2
# takes an empty array for an unset variable. Run it from Terminal.app (see
# the README: a terminal without NSAudioCaptureUsageDescription in its
# Info.plist can never be allowed to record system audio).
#
# Needs macOS 14.2 or later, Xcode or its Command Line Tools, CMake 3.25 or
# later, and GoogleTest for the tests (brew install cmake googletest; without
# GoogleTest the test row is SKIP).
#
# What it does to the Mac, for a few seconds each: plays a 1 kHz tone with
# afplay; sets the default output's nominal rate to 44.1 kHz and back; when
# there is another output device that can be the default (built-in and USB
# preferred; never AirPlay or a virtual device), makes it the default output
# and then sets the first one back; opens the default input and output
# devices at once; plays a click train for 40 s that the default input
# hears (through a loopback device instead, made the default output and
# input, when the Mac has one). What it changed is set back on exit, also on
# Control-C. The first run may ask whether the terminal may record system
# audio and use the microphone: allow both. Close other programs that play
# sound, and keep the sound on the speakers, not headphones, loud enough for
# the microphone to hear it.
#
# --headset: asks for a stereo USB headset as the default output first, and
# reports the order of the tap's and the microphone's buffers.
# --manual: a guided part that needs a person: unplugging the output device,
# restarting the audio server (sudo killall coreaudiod, in another window), a
# Bluetooth headset switching to its hands-free profile, a call in Safari
# and in Chrome, and the microphone's Bluetooth rule (a headset as the
# default input is left closed until another program records from it). Each
# step says what to do, waits for Enter, and records what the tool printed
# and the captured audio.
# --permission-missing: run this after turning the terminal off under System
# Settings → Privacy & Security → Screen & System Audio Recording (System
# Audio Recording Only). It adds rows: what --probe says then, whether capture
# (past the preflight with CORVELA_SKIP_PREFLIGHT=1, a switch for testing
# only) says it receives only silence while a tone plays (about 40 s), and
# what setting a live tap's description answers.
# --microphone-permission-missing: run this after turning the terminal off
# under System Settings → Privacy & Security → Microphone (System Audio
# Recording still on). It adds a row: whether capture with --microphone says,
# after 30 s of a tone, that the microphone delivered only silence and names
# the terminal (about 40 s).
#
# Everything measured stays in <build dir>/acceptance-results/: the timeline
# of each run (the tool's standard error, with times from the tool's start),
# the captured audio, and the table as report.md.
set -o pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-acceptance"
permission_missing=0
microphone_permission_missing=0
headset=0
manual=0
while [ $# -gt 0 ]; do
  case "$1" in
    --permission-missing) permission_missing=1 ;;
    --microphone-permission-missing) microphone_permission_missing=1 ;;
    --headset) headset=1 ;;
    --manual) manual=1 ;;
    --build-dir) build="$2"; shift ;;
    *) echo "usage: $0 [--headset] [--manual] [--permission-missing] [--microphone-permission-missing] [--build-dir DIR]" >&2; exit 2 ;;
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
  rows[${#rows[@]}]="| $((${#rows[@]} + 1)) | $1 | $2 | $measured |"
  [ "$2" = FAIL ] && failures=$((failures + 1))
  printf '  %-4s %s: %s\n' "$2" "$1" "$3" >&2
}

# calc EXPRESSION: floating-point arithmetic, two decimals.
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# holds CONDITION: awk decides a floating-point comparison.
holds() { awk "BEGIN { exit !($1) }"; }
# now: seconds since the epoch, to the millisecond (perl comes with macOS).
now() { perl -MTime::HiRes=time -e 'printf "%.3f\n", time'; }
# ask TEXT: prints TEXT and waits for Enter on the terminal.
ask() {
  printf '\n%s\n  Press Enter to go on. ' "$1" >&2
  read -r _ </dev/tty
}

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
# count_lines TIMELINE PREFIX [AFTER]: how many lines of the tool start with
# PREFIX, after the time AFTER when given.
count_lines() {
  awk -v text="stderr $2" -v after="${3:--1}" '{ rest = substr($0, index($0, " ") + 1) }
    $1 > after && index(rest, text) == 1 { n++ } END { print n + 0 }' "$1"
}
# lines_after TIMELINE TIME: the tool's lines after TIME, on one line.
lines_after() {
  awk -v t="$2" '$1 > t && $2 == "stderr"' "$1" | cut -d' ' -f3- | head -6 | tr '\n' ' '
}
# last_line TIMELINE: the tool's last line.
last_line() { grep ' stderr ' "$1" | tail -1 | cut -d' ' -f3-; }
# field LINE KEY: the value of KEY=value in a line of space-separated fields.
field() {
  awk -v key="$2=" '{ for (i = 1; i <= NF; i++) if (index($i, key) == 1) { print substr($i, length(key) + 1); exit } }' <<<"$1"
}
# summary TIMELINE KEY: a value of the runner's summary line.
summary() { field "$(grep '^summary ' "$1")" "$2"; }
# analyse FROM TO KEY: one measurement of the last run's audio (seconds in
# the stream), at the rate the tool announced.
analyse() {
  "$kit/acceptance-analyse" "$run_raw" "$run_rate" "$run_channels" "$1" "$2" | sed -n "s/^$3=//p"
}
# tone_ok FREQUENCY LEVEL: the tone is there, at its frequency.
tone_ok() { holds "($1 - $tone_hz) ^ 2 <= 4 && $2 > -50"; }

# make_tone SECONDS: a 1 kHz tone file of that length; prints its path.
make_tone() {
  local file="$out/tone-$1s.wav"
  [ -f "$file" ] || "$kit/acceptance-tone" "$file" "$tone_hz" "$1" -12
  echo "$file"
}
# make_clicks SECONDS: a click train of that length (short chirps at uneven
# intervals); prints its path.
make_clicks() {
  local file="$out/clicks-$1s.wav"
  [ -f "$file" ] || "$kit/acceptance-tone" "$file" clicks "$1" -6
  echo "$file"
}

# run_capture NAME STOP_AFTER ENVIRONMENT [--at SECONDS COMMAND]...: one
# capture, its schedule and its stop byte counted from the tool's start, with
# the diagnostic lines on, the given environment ("-" for none) and the
# tool's arguments in capture_args (none unless set); sets the run_* values
# below from its timeline.
capture_args=""
run_capture() {
  local name="$1" stop="$2" environment="$3"
  shift 3
  [ "$environment" = - ] && environment=""
  # shellcheck disable=SC2086
  env CORVELA_DIAGNOSTICS=1 $environment "$kit/acceptance-run" --stop-after "$stop" "$@" \
    --stdout "$out/$name.raw" -- "$tool" $capture_args >"$out/$name.timeline" 2>"$out/$name.actions.log"
  read_run "$name"
}

# read_run NAME: run_timeline, run_raw; times from the tool's start (-1 when
# it did not happen): run_running ("capture running"), run_ready ("aggregate
# device ready"), run_callback (first callback diagnostic), run_first (first
# byte), run_stop, run_exit; run_bytes, run_status, run_rate and run_channels
# (announced), run_seconds (the stream's length), run_origin (the time the
# stream's first sample stands for: capture running when the stream's length
# counts from there, else the first byte).
read_run() {
  run_timeline="$out/$1.timeline"
  run_raw="$out/$1.raw"
  local t format
  t="$(event_time "$run_timeline" "stderr info: audio capture running")"; run_running="${t:--1}"
  t="$(event_time "$run_timeline" "stderr info: aggregate device ready")"; run_ready="${t:--1}"
  t="$(event_time "$run_timeline" "stderr info: diagnostic: first callback")"; run_callback="${t:--1}"
  run_first="$(summary "$run_timeline" first_byte)"
  run_stop="$(summary "$run_timeline" stop)"
  run_exit="$(summary "$run_timeline" exit)"
  run_bytes="$(summary "$run_timeline" bytes)"
  run_status="$(summary "$run_timeline" status)"
  format="$(tool_line "$run_timeline" "info: format ")"
  run_rate="$(field "$format" sampleRate)"
  run_channels="$(field "$format" channels)"
  run_rate="${run_rate:-48000}"
  run_channels="${run_channels:-2}"
  run_seconds="$(calc "${run_bytes:-0} / ($run_rate * $run_channels * 4)")"
  run_origin="$run_first"
  if holds "$run_running >= 0 && $run_first >= 0" &&
      holds "($run_seconds - ($run_stop - $run_running)) ^ 2 < ($run_seconds - ($run_stop - $run_first)) ^ 2"; then
    run_origin="$run_running"
  fi
}

# in_stream TIME: the stream's second that a time of the run stands for.
in_stream() { calc "$1 - $run_origin"; }

# length_figure: the stream's length against the time from capture running
# (and from the first byte) to the stop byte; answers whether one matches.
length_figure() {
  local from_running from_first
  from_running="$(calc "$run_stop - $run_running")"
  from_first="$(calc "$run_stop - $run_first")"
  length_text="$run_seconds s of audio at the announced $run_rate Hz; $from_running s from capture running to the stop byte, $from_first s from the first byte"
  holds "($run_seconds - $from_running) ^ 2 <= 0.0625 || ($run_seconds - $from_first) ^ 2 <= 0.0625"
}

# tone_figure FROM TO: the tone's frequency, level and dropouts between two
# seconds of the stream; answers whether the tone is there, whole.
tone_figure() {
  local frequency level dropouts
  frequency="$(analyse "$1" "$2" frequency)"
  level="$(analyse "$1" "$2" rms_db)"
  dropouts="$(analyse "$1" "$2" dropouts)"
  tone_text="$frequency Hz at $level dBFS RMS, $dropouts dropouts ($(analyse "$1" "$2" dropout_seconds) s) in stream seconds $1–$2"
  tone_ok "$frequency" "$level" && [ "${dropouts:-1}" = 0 ]
}

# The tone in the stream: where sound starts, and a window well inside it.
tone_onset() { analyse 0 999 onset; }

restore_output=""
restore_input=""
restore_rate_uid=""
restore_rate=""
background_pids=""
cleanup() {
  [ -n "$restore_rate_uid" ] && "$kit/acceptance-output-device" set-rate "$restore_rate_uid" "$restore_rate" 2>/dev/null
  [ -n "$restore_output" ] && "$kit/acceptance-output-device" set "$restore_output" 2>/dev/null
  [ -n "$restore_input" ] && "$kit/acceptance-output-device" set-input "$restore_input" 2>/dev/null
  local pid
  for pid in $background_pids; do kill "$pid" 2>/dev/null; done
  restore_rate_uid=""
  restore_output=""
  restore_input=""
  background_pids=""
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# set_rate UID HZ: sets a device's nominal rate, to be set back on exit, and
# waits (up to 3 s) until it reads back.
set_rate() {
  if [ -z "$restore_rate_uid" ]; then
    restore_rate_uid="$1"
    restore_rate="$(device_rate "$1")"
  fi
  "$kit/acceptance-output-device" set-rate "$1" "$2" || return 1
  local waited=0
  until [ "$(device_rate "$1")" = "$2" ] || [ $waited -ge 30 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ "$(device_rate "$1")" = "$2" ]
}
put_rate_back() {
  if [ -n "$restore_rate_uid" ]; then
    "$kit/acceptance-output-device" set-rate "$restore_rate_uid" "$restore_rate"
    restore_rate_uid=""
  fi
}
device_rate() { "$kit/acceptance-output-device" rate "$1" | cut -d' ' -f1; }
# offers_rate UID HZ: whether the device offers that nominal rate.
offers_rate() {
  "$kit/acceptance-output-device" rate "$1" | cut -d' ' -f2 | tr ',' '\n' |
    awk -F- -v hz="$2" '$1 <= hz && hz <= $2 { found = 1 } END { exit !found }'
}

# --- The steps -------------------------------------------------------------

check_system() {
  local version
  version="$(sw_vers -productVersion 2>/dev/null)"
  if [ "$(uname -s)" != Darwin ]; then
    echo "macos-acceptance: this kit runs on a Mac" >&2
    exit 2
  fi
  if awk -v v="$version" 'BEGIN { split(v, n, "."); exit !(n[1] > 14 || (n[1] == 14 && n[2] >= 2)) }'; then
    row "macOS 14.2 or later" PASS "macOS $version ($(sw_vers -buildVersion)), $(uname -m), bash $BASH_VERSION"
  else
    row "macOS 14.2 or later" FAIL "macOS $version: process taps need 14.2"
    finish
  fi
}

# The permission belongs to the terminal: one whose Info.plist lacks
# NSAudioCaptureUsageDescription gets no prompt and no switch in Settings.
check_terminal() {
  local id="${__CFBundleIdentifier:-}" app="" purpose=""
  if [ -z "$id" ]; then
    row "terminal can be allowed to record system audio" SKIP "the terminal's bundle id is unknown (TERM_PROGRAM=${TERM_PROGRAM:-unset})"
    return
  fi
  app="$(mdfind "kMDItemCFBundleIdentifier == '$id'" 2>/dev/null | head -1)"
  [ -z "$app" ] && [ "$id" = com.apple.Terminal ] && app=/System/Applications/Utilities/Terminal.app
  if [ -z "$app" ] || [ ! -f "$app/Contents/Info.plist" ]; then
    row "terminal can be allowed to record system audio" SKIP "$id: its application was not found"
    return
  fi
  purpose="$(/usr/libexec/PlistBuddy -c 'Print :NSAudioCaptureUsageDescription' "$app/Contents/Info.plist" 2>/dev/null)"
  if [ -n "$purpose" ]; then
    row "terminal can be allowed to record system audio" PASS "$id ($app) has NSAudioCaptureUsageDescription"
  else
    row "terminal can be allowed to record system audio" FAIL "$id ($app) has no NSAudioCaptureUsageDescription: no prompt, no switch in Settings, only silence; run the kit from Terminal.app"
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

# The default output, its transport and rate, and the device an output
# switch goes to: one that can be the default (the list holds no other),
# built-in or USB first, never AirPlay or a virtual device.
find_outputs() {
  "$kit/acceptance-output-device" list >"$out/outputs.txt"
  original_output="$("$kit/acceptance-output-device" default)"
  original_transport="$(awk -F'\t' -v uid="$original_output" '$1 == uid { print $2; exit }' "$out/outputs.txt")"
  original_rate="$(device_rate "$original_output")"
  other_output="$(awk -F'\t' -v uid="$original_output" \
    '$1 != uid && $2 != "airplay" && $2 != "virtual" && $2 != "aggregate" { print $1; exit }' "$out/outputs.txt")"
  other_transport="$(awk -F'\t' -v uid="$other_output" '$1 == uid { print $2; exit }' "$out/outputs.txt")"
  output_count="$(grep -c . "$out/outputs.txt")"
}

# Nothing plays: the stop byte comes 3 s after the tool's start. With
# "tapautostart" the start is reported to return at once and the first
# callback to wait for sound; either way the stop must be honoured.
nothing_plays() {
  run_capture nothing-plays 3 -
  local figure="\"aggregate device ready\" at $(calc "$run_ready") s, \"capture running\" at $(calc "$run_running") s (-1: none), first callback at $(calc "$run_callback") s, $run_bytes bytes"
  if holds "$run_running >= 0 && $run_ready >= 0 && $run_running - $run_ready <= 1.0"; then
    row "nothing plays: the start returns at once" PASS "$figure"
  else
    row "nothing plays: the start returns at once" FAIL "$figure"
  fi
  if holds "$run_callback < 0"; then
    row "nothing plays: no callback until something plays" PASS "no first callback in 3 s; $run_bytes bytes"
  else
    row "nothing plays: no callback until something plays" FAIL "first callback $(calc "$run_callback - $run_running") s after capture running, with nothing of ours playing (did another program play?)"
  fi
  local after
  after="$(calc "$run_exit - $run_stop")"
  if [ "$run_status" = 0 ] && [ "$(last_line "$run_timeline")" = "info: done" ] && holds "$after <= 1.5"; then
    row "nothing plays: stop byte at 3 s, exit" PASS "exit 0 $after s after the stop byte; lines: $(count_lines "$run_timeline" "")"
  else
    row "nothing plays: stop byte at 3 s, exit" FAIL "exit $run_status $after s after the stop byte; last: $(last_line "$run_timeline")"
  fi
}

# The main capture, at the device's own rate, counted from the tool's start:
# nothing plays for 2 s, then the tone for 10 s; 7 s in, another output
# becomes the default (when there is one); the stop byte at 16 s.
main_capture() {
  local name="$1" environment="$2"
  local tone
  tone="$(make_tone 10)"
  if [ -n "$other_output" ]; then
    restore_output="$original_output"
    run_capture "$name" 16 "$environment" --at 2 "afplay '$tone'" \
      --at 7 "'$kit/acceptance-output-device' set '$other_output'"
    "$kit/acceptance-output-device" set "$original_output"
    restore_output=""
  else
    run_capture "$name" 16 "$environment" --at 2 "afplay '$tone'"
  fi
  tone_at="$(event_time "$run_timeline" "action afplay")"
  switch_at="$(event_time "$run_timeline" "action '$kit/acceptance-output-device' set")"
}

capture_starts() {
  if holds "$run_running < 0"; then
    row "capture starts" FAIL "no \"capture running\" line; last: $(last_line "$run_timeline")"
    return 1
  fi
  row "capture starts" PASS "capture running $(calc "$run_running") s after the tool's start; $(tool_line "$run_timeline" "info: output device uid=" | sed 's/^info: //') ($original_transport, nominal $original_rate Hz); announced $run_rate Hz $run_channels ch"
}

first_callback() {
  local figure
  figure="first callback $(calc "$run_callback") s, first byte $(calc "$run_first") s, the tone began at $(calc "$tone_at") s (times from the tool's start)"
  if holds "$run_callback < 0"; then
    row "first callback only once something plays" FAIL "no first callback line; $figure"
  elif holds "$run_callback >= $tone_at - 0.05 && $run_callback - $tone_at <= 1.0"; then
    row "first callback only once something plays" PASS "$figure"
  else
    row "first callback only once something plays" FAIL "$figure (did another program play?)"
  fi
}

rate_and_tone() {
  local label="$1" onset from to
  onset="$(tone_onset)"
  from="$(calc "$onset + 0.5")"
  to="$(calc "$onset + 4.5")"
  [ -n "$switch_at" ] && holds "$(in_stream "$switch_at") < $to" && to="$(in_stream "$switch_at")"
  if tone_figure "$from" "$to"; then
    row "$label" PASS "announced $run_rate Hz (device nominal $original_rate Hz): $tone_text"
  else
    local figure="announced $run_rate Hz (device nominal $original_rate Hz): $tone_text"
    [ "$(analyse 0 999 peak_db)" = "-999.0" ] && figure="every sample is zero: System Audio Recording may not be allowed for the terminal; $figure"
    row "$label" FAIL "$figure"
  fi
}

stream_length() {
  local losses
  losses="$(grep -cE ' stderr info: .* s of audio (dropped|lost)' "$run_timeline")"
  if length_figure; then
    row "stream length against the wall clock" PASS "$length_text; $losses dropped/lost lines"
  else
    row "stream length against the wall clock" FAIL "$length_text; $losses dropped/lost lines"
  fi
}

# Once begun, callbacks are reported to go on through silence: the stream
# goes on after the tone ends, with no line about lost audio or a stall.
through_silence() {
  local tone_end lines figure
  tone_end="$(calc "$tone_at + 10")"
  lines="$(lines_after "$run_timeline" "$tone_end" | sed 's/info: stopping.*//')"
  figure="the tone ended at $tone_end s, the stop byte at $(calc "$run_stop") s; lines in between: ${lines:-none}"
  if length_figure && [ -z "$(grep -E 'lost|error|changed|stopped' <<<"$lines")" ]; then
    row "callbacks go on through silence" PASS "$figure; $length_text"
  else
    row "callbacks go on through silence" FAIL "$figure; $length_text"
  fi
}

capture_stops() {
  local after
  after="$(calc "$run_exit - $run_stop")"
  if [ "$run_status" = 0 ] && [ -n "$(tool_line "$run_timeline" "info: done")" ]; then
    row "stop byte: info: done, exit 0" PASS "exit 0, $after s after the stop byte"
  else
    row "stop byte: info: done, exit 0" FAIL "exit $run_status, $after s after the stop byte; last: $(last_line "$run_timeline")"
  fi
}

# The capture diagnostics: the aggregate's input streams, and the buffers of
# the first IO procedure call; the tap's buffers must be among them.
buffer_layout() {
  local prefix="${1:-}" aggregate first
  aggregate="$(tool_line "$run_timeline" "info: diagnostic: aggregate input")"
  first="$(tool_line "$run_timeline" "info: diagnostic: first callback")"
  if [ -z "$aggregate" ]; then
    row "${prefix}aggregate input streams (diagnostic)" FAIL "no \"info: diagnostic: aggregate\" line"
  else
    row "${prefix}aggregate input streams (diagnostic)" PASS "${aggregate#info: diagnostic: }"
  fi
  if [ -z "$first" ]; then
    row "${prefix}first callback buffer layout (diagnostic)" FAIL "no \"info: diagnostic: first callback\" line"
  elif [ "$(field "$first" buffers)" = "$(field "$aggregate" streams)" ] &&
       [ "$(field "$first" channels)" = "$(field "$aggregate" channels)" ]; then
    row "${prefix}first callback buffer layout (diagnostic)" PASS "${first#info: diagnostic: }, as the aggregate says"
  else
    row "${prefix}first callback buffer layout (diagnostic)" FAIL "${first#info: diagnostic: }, unlike the aggregate's streams"
  fi
}

# A global tap records every process whatever device it plays to: a switch
# of the default output should not rebuild the aggregate, except when the
# device it holds is a Bluetooth one (kept in use, it would drain a headset).
output_switch() {
  if [ -z "$other_output" ]; then
    local why="no other output device that can be the default (AirPlay and virtual devices left out); $output_count listed"
    row "output switch: the device chosen" SKIP "$why"
    row "output switch: no rebuild unless the held device is Bluetooth" SKIP "$why"
    row "output switch: the tone goes on" SKIP "$why"
    row "output switch: capture does not end" SKIP "$why"
    return
  fi
  row "output switch: the device chosen" INFO "$original_output ($original_transport) → $other_output ($other_transport), from: $(cut -f1,2 "$out/outputs.txt" | tr '\t\n' ': ')"
  local rebuilt bluetooth=0 figure
  rebuilt="$(count_lines "$run_timeline" "info: output device changed" "$switch_at")"
  case "$original_transport" in bluetooth*) bluetooth=1 ;; esac
  figure="held device $original_transport; $rebuilt \"output device changed\" lines after the switch; lines: $(lines_after "$run_timeline" "$switch_at")"
  if { [ $bluetooth -eq 0 ] && [ "$rebuilt" = 0 ]; } || { [ $bluetooth -eq 1 ] && [ "$rebuilt" = 1 ]; }; then
    row "output switch: no rebuild unless the held device is Bluetooth" PASS "$figure"
  else
    row "output switch: no rebuild unless the held device is Bluetooth" FAIL "$figure"
  fi
  local from
  from="$(calc "$(in_stream "$switch_at") + 1.5")"
  if tone_figure "$from" "$(calc "$from + 2")"; then
    row "output switch: the tone goes on" PASS "$tone_text (1.5–3.5 s after the switch)"
  else
    row "output switch: the tone goes on" FAIL "$tone_text (1.5–3.5 s after the switch)"
  fi
  if [ "$run_status" = 0 ] && [ "$(count_lines "$run_timeline" "error: ")" = 0 ]; then
    row "output switch: capture does not end" PASS "no error line; exit 0"
  else
    row "output switch: capture does not end" FAIL "exit $run_status; $(grep ' stderr error: ' "$run_timeline" | head -2 | cut -d' ' -f3- | tr '\n' ' ')"
  fi
}

# The same capture with the aggregate holding the tap alone
# (CORVELA_TAP_ONLY_AGGREGATE=1, a switch for testing only), beside the
# default design: the first Mac tells which design to keep.
design_summary() {
  local onset before after
  onset="$(tone_onset)"
  before="$(analyse "$(calc "$onset + 0.5")" "$(calc "$onset + 4")" frequency) Hz"
  after="-"
  [ -n "$switch_at" ] && after="$(analyse "$(calc "$(in_stream "$switch_at") + 1.5")" "$(calc "$(in_stream "$switch_at") + 3.5")" frequency) Hz"
  design_works=0
  tone_figure "$(calc "$onset + 0.5")" "$(calc "$onset + 4")" && [ "$run_status" = 0 ] && design_works=1
  if [ -n "$switch_at" ] && [ $design_works -eq 1 ]; then
    tone_figure "$(calc "$(in_stream "$switch_at") + 1.5")" "$(calc "$(in_stream "$switch_at") + 3.5")" || design_works=0
  fi
  design_text="first callback $(calc "$run_callback - $run_running") s after capture running, announced $run_rate Hz, tone $before before and $after after the switch, $(count_lines "$run_timeline" "info: output device changed") rebuilds, exit $run_status"
}

tap_only_design() {
  design_summary
  local default_text="$design_text"
  main_capture capture-tap-only CORVELA_TAP_ONLY_AGGREGATE=1
  if [ "$(count_lines "$run_timeline" "info: aggregate device holds the tap only")" = 0 ]; then
    row "tap-only aggregate beside the default design" FAIL "the tool did not build the tap-only aggregate: $(lines_after "$run_timeline" 0)"
    return
  fi
  design_summary
  row "tap-only aggregate beside the default design" INFO "tap-only works: $([ $design_works -eq 1 ] && echo yes || echo no); default: $default_text; tap-only: $design_text"
}

# The 44.1 kHz row: the default output at 44.1 kHz, then the tone's
# frequency at the announced rate, dropouts, and the length.
rate_441() {
  if ! offers_rate "$original_output" 44100; then
    row "rate 44.1 kHz: tone and length" SKIP "$original_output does not offer 44100 Hz: $("$kit/acceptance-output-device" rate "$original_output")"
    return
  fi
  if ! set_rate "$original_output" 44100; then
    row "rate 44.1 kHz: tone and length" FAIL "the nominal rate could not be set to 44100 Hz"
    put_rate_back
    return
  fi
  run_capture rate-44100 10 - --at 2 "afplay '$(make_tone 6)'"
  put_rate_back
  local onset
  onset="$(tone_onset)"
  tone_figure "$(calc "$onset + 0.5")" "$(calc "$onset + 5")"
  local tone_good=$?
  length_figure
  local length_good=$?
  if [ $tone_good -eq 0 ] && [ $length_good -eq 0 ]; then
    row "rate 44.1 kHz: tone and length" PASS "announced $run_rate Hz: $tone_text; $length_text"
  else
    row "rate 44.1 kHz: tone and length" FAIL "announced $run_rate Hz: $tone_text; $length_text"
  fi
}

# A rate change in the middle: one format-change line, and the stream stays
# at the announced rate (the tone stays 1 kHz, without dropouts).
rate_change() {
  local to=44100
  [ "$original_rate" = 44100 ] && to=48000
  if ! offers_rate "$original_output" "$to"; then
    row "rate change during capture: one format-change line" SKIP "$original_output does not offer $to Hz"
    return
  fi
  restore_rate_uid="$original_output"
  restore_rate="$original_rate"
  run_capture rate-change 14 - --at 2 "afplay '$(make_tone 10)'" \
    --at 6 "'$kit/acceptance-output-device' set-rate '$original_output' $to"
  put_rate_back
  local changed_at changes errors from
  changed_at="$(event_time "$run_timeline" "action '$kit/acceptance-output-device' set-rate")"
  changes="$(count_lines "$run_timeline" "info: audio format changed")"
  errors="$(count_lines "$run_timeline" "error: ")"
  from="$(calc "$(in_stream "$changed_at") + 1")"
  tone_figure "$from" "$(calc "$from + 3")"
  local tone_good=$?
  local figure="$original_rate → $to Hz at $(calc "$changed_at") s: $changes format-change lines ($(tool_line "$run_timeline" "info: audio format changed")), $errors error lines; after: $tone_text"
  if [ "$changes" = 1 ] && [ "$errors" = 0 ] && [ $tone_good -eq 0 ] && length_figure; then
    row "rate change during capture: one format-change line" PASS "$figure; $length_text"
  else
    length_figure
    row "rate change during capture: one format-change line" FAIL "$figure; $length_text"
  fi
}

# Setting a live tap's description: reported by one tool to answer '!hog'
# without the permission, which would make a public permission signal.
tap_description() {
  local label="$1" line
  line="$("$kit/acceptance-tap-description" 2>&1)"
  echo "$line" >>"$out/tap-description.log"
  row "$label" INFO "$line"
}

# Meeting watch sees a process of ours that runs input and output at once.
meeting_watch() {
  "$kit/acceptance-duplex" 12 >"$out/duplex.log" 2>&1 &
  local duplex_pid=$!
  background_pids="$background_pids $duplex_pid"
  local waited=0
  until grep -q '^running ' "$out/duplex.log" || ! kill -0 "$duplex_pid" 2>/dev/null || [ $waited -ge 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! grep -q '^running ' "$out/duplex.log"; then
    row "meeting watch sees input and output of one process" SKIP "the duplex program did not start: $(head -1 "$out/duplex.log")"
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
  local figure
  figure="pid $pid listed in $listed polls, running both directions in $both: $(head -1 <<<"$lines" | cut -d' ' -f5-); $(grep -c ' stderr info: diagnostic: process ' "$out/watch.timeline") process lines in all; exit $status; the program's own count: $(tail -1 "$out/duplex.log")"
  if [ "$both" -ge 1 ] && [ "$status" = 0 ]; then
    row "meeting watch sees input and output of one process" PASS "$figure"
  else
    row "meeting watch sees input and output of one process" FAIL "$figure"
  fi
}

# --headset: a stereo USB headset as the default output puts its microphone
# in the aggregate's input list beside the tap; the tap's buffers must be
# found after the microphone's, and the tone must come from them.
headset_mode() {
  if [ $headset -eq 0 ]; then
    row "headset: a stereo USB headset is the default output" SKIP "run with --headset"
    row "headset: the tap's buffers after the microphone's" SKIP "run with --headset"
    return
  fi
  ask "Headset: connect a USB headset with a stereo microphone input and make it the default output (and input) in System Settings → Sound."
  find_outputs
  local inputs
  inputs="$(awk -F'\t' -v uid="$original_output" '$1 == uid { print $3; exit }' "$out/outputs.txt")"
  local figure="$original_output: $original_transport, $inputs input channels"
  if [ "$original_transport" = usb ] && [ "$inputs" = 2 ]; then
    row "headset: a stereo USB headset is the default output" PASS "$figure"
  else
    row "headset: a stereo USB headset is the default output" FAIL "$figure"
  fi
  run_capture headset 10 - --at 2 "afplay '$(make_tone 6)'"
  local aggregate range onset
  aggregate="$(tool_line "$run_timeline" "info: diagnostic: aggregate input")"
  range="$(field "$aggregate" buffers)"
  onset="$(tone_onset)"
  tone_figure "$(calc "$onset + 0.5")" "$(calc "$onset + 4")"
  local tone_good=$?
  figure="${aggregate#info: diagnostic: }; $(tool_line "$run_timeline" "info: diagnostic: first callback" | sed 's/^info: diagnostic: //'); $tone_text"
  if [ -n "$aggregate" ] && [ "$(field "$aggregate" streams)" -ge 2 ] 2>/dev/null &&
      [ "${range%%-*}" -ge 1 ] 2>/dev/null && [ $tone_good -eq 0 ]; then
    row "headset: the tap's buffers after the microphone's" PASS "$figure"
  else
    row "headset: the tap's buffers after the microphone's" FAIL "$figure"
  fi
}

# One guided step: says what to do, starts a capture of SECONDS (with a tone
# from 2 s on unless the step brings its own sound) once Enter is pressed,
# asks for the action and for Enter once it is done, and keeps the time of
# that second Enter (from the tool's start) in manual_mark.
manual_capture() {
  local name="$1" seconds="$2" with_tone="$3" before="$4" action="$5"
  ask "$before"
  local started runner_pid marked
  started="$(now)"
  if [ "$with_tone" = tone ]; then
    env CORVELA_DIAGNOSTICS=1 "$kit/acceptance-run" --stop-after "$seconds" \
      --at 2 "afplay '$(make_tone $((seconds - 3)))'" --stdout "$out/$name.raw" -- "$tool" \
      >"$out/$name.timeline" 2>"$out/$name.actions.log" &
  else
    env CORVELA_DIAGNOSTICS=1 "$kit/acceptance-run" --stop-after "$seconds" \
      --stdout "$out/$name.raw" -- "$tool" >"$out/$name.timeline" 2>"$out/$name.actions.log" &
  fi
  runner_pid=$!
  background_pids="$background_pids $runner_pid"
  ask "$action (within $((seconds - 8)) s; the capture runs $seconds s)"
  marked="$(now)"
  printf '  waiting for the capture to end...\n' >&2
  wait "$runner_pid"
  manual_mark="$(calc "$marked - $started")"
  read_run "$name"
}

# manual_row CHECK [MORE]: the tone from 3 s after the mark, whether capture
# ended with an error, and the lines after the mark (and MORE).
manual_row() {
  local label="$1" more="${2:+; $2}" from lines
  from="$(calc "$(in_stream "$manual_mark") + 3")"
  lines="$(lines_after "$run_timeline" "$manual_mark")"
  if holds "$manual_mark > $run_stop - 4"; then
    row "$label" FAIL "Enter came $manual_mark s after the start, too late for the capture of $(calc "$run_stop") s; lines: $lines"
    return
  fi
  if tone_figure "$from" "$(calc "$from + 2")" && [ "$run_status" = 0 ]; then
    row "$label" PASS "marked at $manual_mark s; after: $tone_text; exit 0; lines after the mark: ${lines:-none}$more"
  else
    row "$label" FAIL "marked at $manual_mark s; after: $tone_text; exit $run_status; lines after the mark: ${lines:-none}$more"
  fi
}

# A call's far end: the level in the stream from 1 s before to 4 s after the
# mark (digital silence there is the fault reported for calls in a browser).
call_row() {
  local label="$1" from level peak
  from="$(calc "$(in_stream "$manual_mark") - 1")"
  level="$(analyse "$from" "$(calc "$from + 5")" rms_db)"
  peak="$(analyse "$from" "$(calc "$from + 5")" peak_db)"
  if holds "$level > -60"; then
    row "$label" PASS "$level dBFS RMS, peak $peak dBFS around the mark ($manual_mark s); exit $run_status"
  else
    row "$label" FAIL "$level dBFS RMS, peak $peak dBFS around the mark ($manual_mark s): the far end did not reach the tap; exit $run_status"
  fi
}

manual_part() {
  if [ $manual -eq 0 ]; then
    local step
    for step in "manual: unplug the output device" "manual: audio server restart" \
        "manual: Bluetooth headset switches to hands-free" \
        "manual: microphone: Bluetooth input nobody records from stays closed" \
        "manual: microphone: Bluetooth input opened once a program records" \
        "manual: a call in Safari reaches the tap" "manual: a call in Chrome reaches the tap"; do
      row "$step" SKIP "run with --manual"
    done
    return
  fi
  manual_capture unplug 30 tone \
    "Unplug: make a device you can unplug (USB or wired headphones) the default output." \
    "Now unplug that device while the tone plays. Then press Enter."
  manual_row "manual: unplug the output device"

  manual_capture server-restart 35 tone \
    "Audio server restart: open a second Terminal window; you will type 'sudo killall coreaudiod' there." \
    "Now run 'sudo killall coreaudiod' in the other window while the tone plays. Then press Enter."
  manual_row "manual: audio server restart"

  ask "Bluetooth: connect a Bluetooth headset (AirPods or any other) and make it the default output and input. The kit then opens its microphone 8 s into a capture, as a call program does, which moves the headset to its hands-free profile."
  find_outputs
  restore_output=""
  run_capture bluetooth 24 - --at 2 "afplay '$(make_tone 20)'" --at 8 "'$kit/acceptance-duplex' 8"
  local opened
  opened="$(event_time "$run_timeline" "action '$kit/acceptance-duplex'")"
  manual_mark="$opened"
  manual_row "manual: Bluetooth headset switches to hands-free" \
    "held $original_transport at $original_rate Hz; $(count_lines "$run_timeline" "info: audio format changed") format changes, $(count_lines "$run_timeline" "info: output device changed") rebuilds"

  microphone_bluetooth

  manual_capture safari-call 40 none \
    "Safari: open a page in Safari that makes a test call whose far end talks back (a call service's echo or sound test), with the sound on the speakers or headphones." \
    "Now, while you hear the far end talk, press Enter."
  call_row "manual: a call in Safari reaches the tap"

  manual_capture chrome-call 40 none \
    "Chrome: the same test call, now in Chrome." \
    "Now, while you hear the far end talk, press Enter."
  call_row "manual: a call in Chrome reaches the tap"
}

# --- The microphone (--microphone) -----------------------------------------

# mic_analyse FROM TO: the microphone's channel (the last) of the last run
# against its system channels, between two seconds of the stream: mic_clicks
# (clicks in the system channels), mic_heard (of those, heard by the
# microphone), mic_offset, mic_min, mic_max (ms; positive: the microphone
# later), mic_correlation, mic_peak (dBFS).
mic_analyse() {
  local figures
  figures="$("$kit/acceptance-analyse" --microphone "$run_raw" "$run_rate" "$run_channels" "$1" "$2")"
  mic_clicks="$(sed -n 's/^mic_clicks=//p' <<<"$figures")"
  mic_heard="$(sed -n 's/^mic_heard=//p' <<<"$figures")"
  mic_offset="$(sed -n 's/^mic_offset_ms=//p' <<<"$figures")"
  mic_min="$(sed -n 's/^mic_offset_min_ms=//p' <<<"$figures")"
  mic_max="$(sed -n 's/^mic_offset_max_ms=//p' <<<"$figures")"
  mic_correlation="$(sed -n 's/^mic_correlation=//p' <<<"$figures")"
  mic_peak="$(sed -n 's/^mic_peak_db=//p' <<<"$figures")"
  mic_clicks="${mic_clicks:-0}"
  mic_heard="${mic_heard:-0}"
  mic_text="offset ${mic_offset:-?} ms (${mic_min:-?} to ${mic_max:-?} ms) over $mic_heard of $mic_clicks clicks, correlation ${mic_correlation:-?}, microphone peak ${mic_peak:-?} dBFS, stream seconds $1–$2"
}

# The two lines that follow the format line: the channel layout, then the
# input device (or why there is none).
after_format_line() {
  awk '$2 == "stderr" { rest = substr($0, index($0, " ") + 8)
      if (seen > 0 && seen < 3) { print rest; seen++ }
      if (index(rest, "info: format ") == 1) seen = 1 }' "$run_timeline"
}

# latency_ms LINE DIRECTION: a direction's latency of "acceptance-output-device
# latency", in milliseconds at the device's rate; block_ms LINE: its IO buffer.
latency_ms() { calc "$(field "$1" "$2") * 1000 / $(field "$1" rate)"; }
block_ms() { calc "$(field "$1" buffer) * 1000 / $(field "$1" rate)"; }

# One capture with the microphone while a 40 s click train plays from 2 s on.
alignment_run() {
  capture_args="--microphone"
  run_capture "$1" 44 - --at 2 "afplay '$(make_clicks 40)'"
  capture_args=""
  clicks_at="$(in_stream "$(event_time "$run_timeline" "action afplay")")"
}

# Alignment: the click train plays through the output while the microphone
# hears it; the offset of the microphone's channel from the system channels
# must be the path the sound takes between them (what the output and input
# devices report as their latencies, plus up to 1.5 ms of air, about 50 cm,
# through the speakers), within 5 ms or one IO buffer, whichever is longer,
# at the start and still 30 s later. A loopback device (a virtual device
# that is an output and an input, made both defaults for the run) takes the
# air out of the path; without one, the speakers and the default input.
microphone_alignment() {
  local input input_uid input_transport loopback acoustic=1.5 via
  input="$("$kit/acceptance-output-device" default-input)"
  input_uid="$(cut -f1 <<<"$input")"
  input_transport="$(cut -f2 <<<"$input")"
  loopback="$(awk -F'\t' '$2 == "virtual" && $3 > 0 { print $1; exit }' "$out/outputs.txt")"
  local output_uid="$original_output"
  if [ -n "$loopback" ]; then
    restore_output="$original_output"
    restore_input="$input_uid"
    "$kit/acceptance-output-device" set "$loopback"
    "$kit/acceptance-output-device" set-input "$loopback"
    alignment_run microphone-loopback
    "$kit/acceptance-output-device" set "$original_output"
    "$kit/acceptance-output-device" set-input "$input_uid"
    restore_output=""
    restore_input=""
    mic_analyse "$(calc "$clicks_at + 0.5")" "$(calc "$clicks_at + 10.5")"
    if [ "$mic_heard" = 0 ]; then
      via="the virtual device $loopback did not give the clicks back ($mic_text); measured through the speakers instead"
      loopback=""
    else
      acoustic=0
      output_uid="$loopback"
      input_uid="$loopback"
      via="loopback device $loopback as default output and input"
    fi
  fi
  if [ -z "$loopback" ]; then
    case "$input_transport" in
      bluetooth*)
        local why="the default input is a Bluetooth device, which the tool leaves closed while no program records from it; choose the built-in microphone under System Settings → Sound → Input"
        row "microphone: layout and input device lines" SKIP "$why"
        row "microphone: aligned with the system audio" SKIP "$why"
        row "microphone: still aligned 30 s later" SKIP "$why"
        return ;;
    esac
    alignment_run microphone-speakers
    via="${via:+$via; }speakers $original_output ($original_transport) to the default input $(cut -f3 <<<"$input") ($input_uid, $input_transport)"
  fi

  local following expected
  following="$(after_format_line | tr '\n' '|')"
  expected="info: channel layout system-left,system-right,microphone|info: input device uid=$input_uid|"
  if [ "$(field "$(tool_line "$run_timeline" "info: format ")" channels)" = 3 ] && [ "$following" = "$expected" ]; then
    row "microphone: layout and input device lines" PASS "$(tool_line "$run_timeline" "info: format ")|${following%|}"
  else
    row "microphone: layout and input device lines" FAIL "$(tool_line "$run_timeline" "info: format "); then: ${following:-nothing}; expected: ${expected%|}"
  fi

  local out_line in_line path block tolerance low high
  out_line="$("$kit/acceptance-output-device" latency "$output_uid")"
  in_line="$("$kit/acceptance-output-device" latency "$input_uid")"
  path="$(calc "$(latency_ms "$out_line" output) + $(latency_ms "$in_line" input)")"
  block="$(block_ms "$in_line")"
  holds "$(block_ms "$out_line") > $block" && block="$(block_ms "$out_line")"
  tolerance=5
  holds "$block > $tolerance" && tolerance="$block"
  low="$(calc "$path - $tolerance")"
  high="$(calc "$path + $acoustic + $tolerance")"
  local expectation="expected $low to $high ms: the devices report $path ms (output $out_line; input $in_line), plus $acoustic ms of air, ± $tolerance ms (5 ms or one IO buffer); through $via"

  mic_analyse "$(calc "$clicks_at + 0.5")" "$(calc "$clicks_at + 10.5")"
  local start_offset="$mic_offset" start_heard="$mic_heard"
  if [ "$mic_peak" = "-999.0" ]; then
    row "microphone: aligned with the system audio" FAIL "the microphone's channel holds only zeros (microphone access not allowed for the terminal?); $mic_text"
  elif [ "$mic_heard" -lt 3 ] 2>/dev/null; then
    row "microphone: aligned with the system audio" SKIP "the microphone heard too few clicks to measure (headphones? the volume too low?): $mic_text"
  elif holds "$mic_offset >= $low && $mic_offset <= $high"; then
    row "microphone: aligned with the system audio" PASS "$mic_text; $expectation"
  else
    row "microphone: aligned with the system audio" FAIL "$mic_text; $expectation"
  fi

  mic_analyse "$(calc "$clicks_at + 30")" "$(calc "$clicks_at + 40")"
  local drift
  drift="$(calc "${mic_offset:-0} - ${start_offset:-0}")"
  if [ "$start_heard" -lt 3 ] 2>/dev/null || [ "$mic_heard" -lt 3 ] 2>/dev/null; then
    row "microphone: still aligned 30 s later" SKIP "too few clicks heard to measure: $mic_text"
  elif holds "$mic_offset >= $low && $mic_offset <= $high && ($drift) ^ 2 <= $block ^ 2"; then
    row "microphone: still aligned 30 s later" PASS "$mic_text; moved $drift ms since the start (one IO buffer: $block ms); exit $run_status"
  else
    row "microphone: still aligned 30 s later" FAIL "$mic_text; moved $drift ms since the start (one IO buffer: $block ms); $expectation; exit $run_status"
  fi
}

# The Bluetooth rule, guided (--manual): a Bluetooth headset as the default
# input that no program records from is not opened (the line, and no
# profile switch: no format change of the output); once a program records
# from it (the kit's duplex program, 10 s in), the tool opens it.
microphone_bluetooth() {
  ask "Microphone, Bluetooth rule: keep the Bluetooth headset as the default input and output, and quit every program that uses the microphone. The kit starts a capture with --microphone; 10 s in, it opens the headset's microphone itself, as a call program does. Speak into the headset from then on."
  local input name transport
  input="$("$kit/acceptance-output-device" default-input)"
  name="$(cut -f3 <<<"$input")"
  transport="$(cut -f2 <<<"$input")"
  case "$transport" in
    bluetooth*) ;;
    *)
      row "manual: microphone: Bluetooth input nobody records from stays closed" FAIL "the default input is $name ($transport), not a Bluetooth device"
      row "manual: microphone: Bluetooth input opened once a program records" SKIP "no Bluetooth default input"
      return ;;
  esac
  capture_args="--microphone"
  run_capture bluetooth-microphone 26 - --at 2 "afplay '$(make_tone 22)'" --at 10 "'$kit/acceptance-duplex' 10"
  capture_args=""
  local opened said before_changes opened_line opened_after
  opened="$(event_time "$run_timeline" "action '$kit/acceptance-duplex'")"
  said="$(event_time "$run_timeline" "stderr info: microphone not opened: \"$name\" is a Bluetooth headset that no application records from (opening it would lower its playback to call quality)")"
  before_changes="$(( $(count_lines "$run_timeline" "info: audio format changed") + $(count_lines "$run_timeline" "info: output device changed") - $(count_lines "$run_timeline" "info: audio format changed" "$opened") - $(count_lines "$run_timeline" "info: output device changed" "$opened") ))"
  local figure
  figure="\"microphone not opened\" line at ${said:-never} s, the duplex program at $(calc "$opened") s; $before_changes format or output changes before it; $(tool_line "$run_timeline" "info: microphone not opened")"
  if [ -n "$said" ] && holds "$said < $opened" && [ "$before_changes" = 0 ] &&
      [ "$(count_lines "$run_timeline" "info: input device uid=")" = "$(count_lines "$run_timeline" "info: input device uid=" "$opened")" ]; then
    row "manual: microphone: Bluetooth input nobody records from stays closed" PASS "$figure"
  else
    row "manual: microphone: Bluetooth input nobody records from stays closed" FAIL "$figure; lines: $(lines_after "$run_timeline" 0)"
  fi
  opened_line="$(awk -v t="$opened" '$1 > t && $2 == "stderr" && ($3 " " $4 " " $5 == "info: input device" || $3 " " $4 " " $5 " " $6 == "info: input device changed") { print; exit }' "$run_timeline")"
  opened_after="$(calc "$(cut -d' ' -f1 <<<"${opened_line:-999 }") - $opened")"
  mic_analyse "$(in_stream "$(calc "$opened + 3")")" "$(in_stream "$(calc "$opened + 8")")"
  figure="${opened_line:+$(cut -d' ' -f3- <<<"$opened_line") }$opened_after s after the program opened the microphone; microphone peak $mic_peak dBFS 3–8 s after; $(count_lines "$run_timeline" "info: audio format changed" "$opened") format changes after (the profile switch); exit $run_status"
  if [ -n "$opened_line" ] && holds "$opened_after <= 5" && holds "$mic_peak > -60" && [ "$run_status" = 0 ]; then
    row "manual: microphone: Bluetooth input opened once a program records" PASS "$figure"
  else
    row "manual: microphone: Bluetooth input opened once a program records" FAIL "$figure"
  fi
}

# Only with --microphone-permission-missing: capture with the microphone
# while the terminal may not use it: the microphone's channel holds zeros,
# and after 30 s of them while a tone plays the tool says so, once.
without_microphone_permission() {
  local label="microphone without the permission: the silence line"
  if [ $microphone_permission_missing -eq 0 ]; then
    row "$label" SKIP "run with --microphone-permission-missing after turning the terminal off under Privacy & Security → Microphone"
    return
  fi
  case "$("$kit/acceptance-output-device" default-input | cut -f2)" in
    bluetooth*)
      row "$label" SKIP "the default input is a Bluetooth device, which the tool leaves closed anyway; choose the built-in microphone"
      return ;;
  esac
  capture_args="--microphone"
  run_capture microphone-silent 40 - --at 1 "afplay '$(make_tone 38)'"
  capture_args=""
  local prefix="info: the microphone has delivered only silence for 30 s — microphone access may not be allowed for the application that started this tool ("
  local said line count
  said="$(event_time "$run_timeline" "stderr $prefix")"
  line="$(tool_line "$run_timeline" "$prefix")"
  count="$(count_lines "$run_timeline" "$prefix")"
  mic_analyse 0 999
  local figure
  figure="${said:+$(calc "$said - $run_running") s after capture running: }${line:-no line}; $count such lines; microphone peak $mic_peak dBFS; system audio: $(analyse 2 30 rms_db) dBFS RMS; exit $run_status"
  if holds "$run_running < 0"; then
    row "$label" FAIL "capture did not start: $(last_line "$run_timeline")"
  elif [ -n "$said" ] && [ "$count" = 1 ] && holds "$said - $run_running >= 29.5" && [ "${line%)}" != "$line" ]; then
    row "$label" PASS "$figure"
  else
    row "$label" FAIL "$figure"
  fi
}

# Only with --permission-missing: what the tool does without the permission.
without_permission() {
  if [ $permission_missing -eq 0 ]; then
    row "--probe without the permission" SKIP "run with --permission-missing after turning the terminal off"
    row "capture without the permission: the silence line" SKIP "run with --permission-missing"
    row "live tap description without the permission" SKIP "run with --permission-missing"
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

  # The preflight would end capture at once: the testing switch lets it go
  # on, so that the silence line can be seen.
  run_capture silent 40 CORVELA_SKIP_PREFLIGHT=1 --at 1 "afplay '$(make_tone 38)'"
  local said
  said="$(event_time "$run_timeline" "stderr info: capture has received only silence")"
  if [ -z "$(tool_line "$run_timeline" "info: permission preflight skipped")" ]; then
    row "capture without the permission: the silence line" FAIL "the tool did not skip the preflight: $(lines_after "$run_timeline" 0)"
  elif holds "$run_running < 0"; then
    row "capture without the permission: the silence line" FAIL "capture did not start: $(last_line "$run_timeline")"
  elif [ -n "$said" ]; then
    row "capture without the permission: the silence line" PASS "$(calc "$said - $run_running") s after capture running: $(tool_line "$run_timeline" "info: capture has received only silence")"
  else
    row "capture without the permission: the silence line" FAIL "no line in 40 s; the audio's peak: $(analyse 0 999 peak_db) dBFS"
  fi
  tap_description "live tap description without the permission"
}

finish() {
  local report="$out/report.md"
  mkdir -p "$out"
  {
    echo "### Mac acceptance of CorvelaAudioHelper $(git -C "$here" describe --always --dirty 2>/dev/null)"
    echo
    echo "$(sw_vers -productName) $(sw_vers -productVersion), $(uname -m), $(xcrun clang --version 2>/dev/null | head -1), $(date -u +%Y-%m-%dT%H:%MZ); output devices: ${output_count:-?}; terminal: ${__CFBundleIdentifier:-${TERM_PROGRAM:-?}}"
    echo
    echo "| # | Check | Result | Measured |"
    echo "|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
  } | tee "$report"
  echo >&2
  echo "The table is in $report; attach it to an issue in the project's tracker (with the *.timeline files when a row fails)." >&2
  exit $((failures > 0))
}

# --- The run ---------------------------------------------------------------

echo "Mac acceptance: building, testing, then about three minutes of audio checks." >&2
check_system
build_everything
check_terminal
run_tests
probe
find_outputs
nothing_plays
main_capture capture -
if capture_starts; then
  first_callback
  rate_and_tone "rate at the device's own rate: tone at the announced rate"
  stream_length
  through_silence
  capture_stops
  buffer_layout
  output_switch
  tap_only_design
fi
rate_441
rate_change
tap_description "live tap description set (permission signal)"
meeting_watch
microphone_alignment
headset_mode
manual_part
without_permission
without_microphone_permission
finish
