#!/usr/bin/env bash
# A private PulseAudio server for the tests and the demo, isolated from any
# session server on the machine: its own socket, state and runtime directory
# under one temporary directory, no hardware (a null sink as the default
# output and a null source as the microphone), no idle exit, no autospawn.
#
#   eval "$(scripts/pulse-server.sh start [DIR])"   # prints the exports
#   scripts/pulse-server.sh stop [DIR]              # DIR defaults to $CORVELA_PULSE_DIR
#
# DIR (created when missing) lets a caller stop and start the same server
# again at the same address, as the reconnection tests do.
set -euo pipefail

sink_name=corvela_null_sink
source_name=corvela_null_source

usage() {
  echo "usage: $0 start [DIR] | stop [DIR]" >&2
  exit 2
}

start() {
  local dir="${1:-}"
  if [ -z "$dir" ]; then dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-pulse.XXXXXX")"; fi
  mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
  dir="$(cd "$dir" && pwd)"
  local socket="$dir/native"
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "error: a server already runs for $dir" >&2
    exit 1
  fi
  rm -f "$socket"

  # --system=no and --disallow-exit let it run as root without touching the
  # system instance; HOME and the PULSE_* paths keep its cookie, state and
  # pid file out of every other server's directories.
  (
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
    export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state"
    unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    exec setsid pulseaudio --daemonize=no --system=no --disallow-exit \
      --exit-idle-time=-1 --realtime=no --high-priority=no --use-pid-file=no \
      --log-target="file:$dir/server.log" -n \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
      -L "module-null-sink sink_name=$sink_name rate=48000 sink_properties=device.description=Corvela-test-output" \
      -L "module-null-source source_name=$source_name rate=48000" \
      </dev/null >/dev/null 2>&1
  ) &
  echo $! >"$dir/pid"

  # Ready once a client gets an answer on the socket.
  local tries=0
  until PULSE_SERVER="unix:$socket" PULSE_RUNTIME_PATH="$dir/runtime" pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "error: the private sound server did not start; see $dir/server.log" >&2
      cat "$dir/server.log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
  PULSE_SERVER="unix:$socket" pactl set-default-sink "$sink_name"
  PULSE_SERVER="unix:$socket" pactl set-default-source "$source_name"

  echo "export PULSE_SERVER=unix:$socket"
  echo "export PULSE_RUNTIME_PATH=$dir/runtime"
  echo "export PULSE_COOKIE=$dir/home/.config/pulse/cookie"
  echo "export CORVELA_PULSE_DIR=$dir"
}

stop() {
  local dir="${1:-${CORVELA_PULSE_DIR:-}}"
  [ -n "$dir" ] || usage
  [ -f "$dir/pid" ] || return 0
  local pid
  pid="$(cat "$dir/pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/native"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) usage ;;
esac
