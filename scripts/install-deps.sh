#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Run as root
# (or through sudo). Does nothing when everything is already installed.
#
#   scripts/install-deps.sh               # building and every test
#   scripts/install-deps.sh demo          # building the tool and running the demo's clients
#   scripts/install-deps.sh demo-server   # a PulseAudio server for the demo, when none runs
set -euo pipefail

case "${1:-tests}" in
  tests)
    packages=(
      build-essential cmake pkg-config ccache
      libgtest-dev libgmock-dev libbenchmark-dev
      libpulse-dev pulseaudio pulseaudio-utils sox
      clang libclang-rt-14-dev valgrind
      # The macOS check links with LLVM's Mach-O linker and inspects with its tools.
      lld llvm
      # The tests labelled "server" run against PipeWire's servers too.
      pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon dbus-session-bus-common
      # A real browser in a web call, headless.
      chromium
    )
    ;;
  demo) packages=(build-essential cmake pkg-config libpulse-dev pulseaudio-utils sox) ;;
  demo-server) packages=(pulseaudio) ;;
  *)
    echo "usage: $0 [tests|demo|demo-server]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# Node.js runs the Node package's tests; a Node from elsewhere (such as
# NodeSource's, which brings its own npm) will do.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "error: installing ${missing[*]} needs root; run: sudo $0" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
