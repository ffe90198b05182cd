#!/usr/bin/env bash
# A private PipeWire sound server for the tests and the demo, the stack that
# current Linux desktops run: pipewire, its session manager wireplumber and
# its PulseAudio server pipewire-pulse, inside a D-Bus session of their own
# (dbus-run-session), without systemd, as any user including root. Its
# runtime directory, configuration and state live under one temporary
# directory, touching no other server; there is no hardware: a null sink is
# the default output and a virtual source the microphone.
#
#   eval "$(scripts/pipewire-server.sh start [DIR])"   # prints the exports
#   scripts/pipewire-server.sh stop [DIR]              # DIR defaults to $CORVELA_PULSE_DIR
#
# The exports are those of scripts/pulse-server.sh (PulseAudio clients find
# the server at unix:DIR/native) plus PIPEWIRE_RUNTIME_DIR for native PipeWire
# clients (pw-cat, pw-play) and CORVELA_SOUND_SERVER=pipewire, by which the
# tests start private servers of the same kind.
set -euo pipefail

sink_name=corvela_null_sink
source_name=corvela_null_source

usage() {
  echo "usage: $0 start [DIR] | stop [DIR]" >&2
  exit 2
}

write_config() {
  local dir="$1"
  local config="$dir/config"
  mkdir -p "$config/pipewire/pipewire.conf.d" "$config/pipewire/pipewire-pulse.conf.d" \
    "$config/wireplumber/main.lua.d" "$config/wireplumber/bluetooth.lua.d"

  # The devices: a null sink as the output and a virtual source as the
  # microphone, both at 48 kHz stereo, living as long as the server.
  # The graph's quantum keeps PipeWire's own defaults (1024 frames, shortened
  # for a client that asks for less), as on a desktop: a client that lowers
  # it shows in the tests as it would on a user's machine.
  cat >"$config/pipewire/pipewire.conf.d/corvela.conf" <<EOF
context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = $sink_name
            node.description = "Corvela-test-output"
            media.class = Audio/Sink
            audio.position = [ FL FR ]
            audio.rate = 48000
            object.linger = true
            priority.session = 2000
        }
    }
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = $source_name
            node.description = "Corvela-test-input"
            media.class = Audio/Source/Virtual
            audio.position = [ FL FR ]
            audio.rate = 48000
            object.linger = true
            priority.session = 2000
        }
    }
]
EOF
  # The PulseAudio socket where scripts/pulse-server.sh puts it.
  cat >"$config/pipewire/pipewire-pulse.conf.d/corvela.conf" <<EOF
pulse.properties = {
    server.address = [ "unix:$dir/native" ]
}
EOF
  # No hardware, cameras or Bluetooth to look for.
  cat >"$config/wireplumber/main.lua.d/60-corvela.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  cat >"$config/wireplumber/bluetooth.lua.d/60-corvela.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
  # The three daemons, in the order they need each other; the session ends
  # (and dbus-run-session with it) when one of them dies.
  cat >"$dir/session.sh" <<'EOF'
#!/usr/bin/env bash
pipewire &
for _ in $(seq 1 200); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.025
done
wireplumber &
pipewire-pulse &
wait -n
EOF
  chmod +x "$dir/session.sh"
}

start() {
  local dir="${1:-}"
  if [ -z "$dir" ]; then dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-pipewire.XXXXXX")"; fi
  mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
  chmod 700 "$dir/runtime"
  dir="$(cd "$dir" && pwd)"
  local socket="$dir/native"
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "error: a server already runs for $dir" >&2
    exit 1
  fi
  rm -f "$socket" "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
  write_config "$dir"

  # setsid: one process group to stop; every XDG and PipeWire path points
  # into DIR, so nothing is shared with a session server.
  (
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
    export XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
    export PULSE_RUNTIME_PATH="$dir/runtime/pulse"
    unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
    exec setsid dbus-run-session -- "$dir/session.sh" </dev/null >"$dir/server.log" 2>&1
  ) &
  echo $! >"$dir/pid"

  # Ready once the PulseAudio server answers and both devices exist.
  local tries=0
  until PULSE_SERVER="unix:$socket" pactl list short sinks 2>/dev/null | grep -q "$sink_name" &&
    PULSE_SERVER="unix:$socket" pactl list short sources 2>/dev/null | grep -q "$source_name"; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "error: the private PipeWire server did not start; see $dir/server.log" >&2
      cat "$dir/server.log" >&2 2>/dev/null || true
      stop "$dir"
      exit 1
    fi
    sleep 0.05
  done
  # The defaults live in the session manager's metadata, which appears a
  # moment after the devices; until then setting them fails, and once set
  # the choice takes effect asynchronously.
  tries=0
  until [ "$(PULSE_SERVER="unix:$socket" pactl get-default-sink 2>/dev/null)" = "$sink_name" ] &&
    [ "$(PULSE_SERVER="unix:$socket" pactl get-default-source 2>/dev/null)" = "$source_name" ]; do
    PULSE_SERVER="unix:$socket" pactl set-default-sink "$sink_name" 2>/dev/null || true
    PULSE_SERVER="unix:$socket" pactl set-default-source "$source_name" 2>/dev/null || true
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then
      echo "error: the private PipeWire server did not take its default devices" >&2
      stop "$dir"
      exit 1
    fi
    sleep 0.05
  done

  echo "export PULSE_SERVER=unix:$socket"
  echo "export PULSE_RUNTIME_PATH=$dir/runtime/pulse"
  echo "export PIPEWIRE_RUNTIME_DIR=$dir/runtime"
  echo "export CORVELA_PULSE_DIR=$dir"
  echo "export CORVELA_SOUND_SERVER=pipewire"
}

stop() {
  local dir="${1:-${CORVELA_PULSE_DIR:-}}"
  [ -n "$dir" ] || usage
  [ -f "$dir/pid" ] || return 0
  local pid
  pid="$(cat "$dir/pid")"
  # The whole session: dbus-daemon and the three daemons share its group.
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/native" "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) usage ;;
esac
