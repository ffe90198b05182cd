#!/usr/bin/env bash
# Both modes of the shipped executable under valgrind's memcheck, against the
# sound server the environment names (scripts/test.sh starts a private one):
# any memory error or definite/indirect leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${1:-build/CorvelaAudioHelper}"
log_dir="$(mktemp -d "${TMPDIR:-/tmp}/corvela-memcheck.XXXXXX")"
trap 'rm -rf "$log_dir"' EXIT

memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --track-fds=no)

run() {
  local name="$1" seconds="$2"
  shift 2
  local status=0
  (sleep "$seconds"; printf 'q') | "${memcheck[@]}" --log-file="$log_dir/$name.log" "$tool" "$@" \
    >/dev/null 2>"$log_dir/$name.err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "memcheck: $name failed with status $status" >&2
    cat "$log_dir/$name.log" "$log_dir/$name.err" >&2
    return 1
  fi
  echo "memcheck: $name clean ($(grep -E 'ERROR SUMMARY' "$log_dir/$name.log" | sed 's/^==[0-9]*== //'))"
}

# A call in progress while the tool watches, so that the scan and the tracker run.
pacat --playback --property=application.id=us.zoom.xos /dev/zero &
player=$!
pacat --record --property=application.id=us.zoom.xos >/dev/null &
recorder=$!
trap 'kill $player $recorder 2>/dev/null || true; rm -rf "$log_dir"' EXIT

run watch 7 --watch-meetings --browsers
run capture 3
