#!/usr/bin/env bash
# A first look at both modes on Linux: installs what the demo needs, builds
# the tool (without its tests, in build-demo/), and runs it against the sound
# server. On a desktop it uses the session's server, PulseAudio or PipeWire;
# with none running it starts a private one (PipeWire when it is installed,
# else PulseAudio) and stops it at the end.
#
# Meeting watch: a simulated call of the Linux Zoom client (one process that
# plays and records through a client named "ZOOM VoiceEngine", executable
# zoom) runs for a while and ends; the tool prints its "meeting-start" and
# "meeting-end" lines. Capture: a short sound plays while the tool records
# everything the default output plays; the raw samples become out/capture.wav.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELA_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target CorvelaAudioHelper >/dev/null
tool=build-demo/CorvelaAudioHelper
mkdir -p out

server_dir=""
server_script=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_dir" ]; then
    "$server_script" stop "$server_dir" || true
    rm -rf "$server_dir"
  fi
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  echo "== using the running sound server: $(pactl info | sed -n 's/^Server Name: //p')"
else
  if command -v pipewire-pulse >/dev/null && command -v wireplumber >/dev/null &&
    command -v dbus-run-session >/dev/null; then
    server_script=scripts/pipewire-server.sh
  else
    scripts/install-deps.sh demo-server
    server_script=scripts/pulse-server.sh
  fi
  server_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-demo.XXXXXX")"
  eval "$("$server_script" start "$server_dir")"
  echo "== no sound server was running: started a private one at $PULSE_SERVER"
  echo "   ($(pactl info | sed -n 's/^Server Name: //p'))"
fi

rate=48000
sound="$(mktemp "${TMPDIR:-/tmp}/corvela-demo.XXXXXX.wav")"
sox -q -n -r $rate -c 2 -b 16 "$sound" synth 1 sine 440-880 fade 0.05 1 0.05 vol 0.5

echo
echo "== meeting watch: a simulated call of the Linux Zoom client, 10 seconds long (its lines"
echo "   appear about 4 s after it starts and 8 s after it ends)"
{
  # The stop signal after the call has ended and its gap has passed.
  sleep 24
  printf x
} | "$tool" --watch-meetings &
pids+=($!)
watch_pid=$!
sleep 1
paplay --property=application.id=org.example.demo "$sound" || true
# The client Zoom's Linux build opens: its name and its executable, no
# application.id. The recording side claims the player's pid, as the one
# Zoom process would.
pacat --client-name="ZOOM VoiceEngine" --property=application.process.binary=zoom /dev/zero &
call_player=$!
pids+=($call_player)
pacat --record --client-name="ZOOM VoiceEngine" --property=application.process.binary=zoom \
  --property=application.process.id=$call_player /dev/null &
pids+=($!)
sleep 10
kill "${pids[@]:1}" 2>/dev/null || true
wait "$watch_pid" || true

echo
echo "== capture: recording everything the default output plays for 3 seconds"
raw=out/capture.raw
{
  sleep 0.5
  paplay "$sound"
  sleep 0.5
  paplay "$sound"
  sleep 0.5
  printf x
} | "$tool" >"$raw"
# The samples are 32-bit float stereo at the default sink's rate, which the
# tool reported as its format line above.
sink_rate="$(pactl list sinks | awk -v sink="$(pactl get-default-sink)" '
  $1 == "Name:" { current = $2 } current == sink && /Sample Specification/ { sub(/Hz/, "", $NF); print $NF; exit }')"
sox -q -t raw -r "${sink_rate:-$rate}" -c 2 -e floating-point -b 32 "$raw" -e signed-integer -b 16 out/capture.wav
rm -f "$raw" "$sound"
echo "== captured audio: out/capture.wav ($(soxi -D out/capture.wav) s); play it with: play out/capture.wav"
