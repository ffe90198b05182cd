#!/usr/bin/env bash
# Compiles the macOS build on this machine, for arm64 and x86_64, against the
# macOS SDK sysroot that MACOS_SDK names (14.2 or later), with clang and
# cmake/darwin-cross.cmake: every object of the Apple build, with its flags
# (C++20, -Wall -Wextra -Wpedantic, ARC for the Objective-C++ source,
# macOS 14.2 as the deployment target). Nothing is linked or run. Fails on any
# compiler diagnostic, on any object that does not build, and on CMake warnings.
#
#   MACOS_SDK=<sysroot> scripts/macos-check.sh [PROJECT_DIR]
#   MACOS_SDK=<sysroot> scripts/macos-check.sh --breakages
#
# --breakages copies the project once per deliberate breakage (a wrong
# four-character code, a reordered stream description, a misspelt tap setter,
# the Objective-C++ source without ARC, a name of ours that a Core Audio macro
# takes over), compiles each copy for arm64, and fails unless every copy fails
# the check with the diagnostic that breakage should cause: the check is known
# to bite.
#
# The sysroot holds Apple's headers under Apple's SDK licence: they are used
# to check and never belong in the project.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

sdk="${MACOS_SDK:-}"
if [ -z "$sdk" ] || [ ! -d "$sdk/usr/include" ] || [ ! -d "$sdk/System/Library/Frameworks/CoreAudio.framework" ]; then
  echo "macos-check: MACOS_SDK must name a macOS SDK sysroot (usr/include and System/Library/Frameworks/CoreAudio.framework); it is '${sdk}'" >&2
  exit 2
fi
if ! grep -q '__MAC_14_2' "$sdk/usr/include/AvailabilityVersions.h" 2>/dev/null; then
  echo "macos-check: $sdk is not a macOS 14.2 or later SDK (process taps)" >&2
  exit 2
fi
sdk="$(cd "$sdk" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/corvela-macos-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# check_arch SOURCE_DIR ARCH BUILD_DIR: configures and compiles one
# architecture; prints "<arch>: N of M objects compiled, D diagnostics" and the
# diagnostics, leaves them in BUILD_DIR.diagnostics; fails on any of them.
check_arch() {
  local src="$1" arch="$2" build="$3"
  if ! cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/darwin-cross.cmake" -DCMAKE_OSX_SYSROOT="$sdk" \
      -DCORVELA_MACOS_ARCH="$arch" -DCORVELA_BUILD_TESTS=OFF \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1; then
    echo "$arch: cmake configure failed"
    tail -20 "$build.configure.log"
    cp "$build.configure.log" "$build.diagnostics"
    return 1
  fi
  cmake --build "$build" -j"$jobs" -- -k >"$build.build.log" 2>&1
  local sources objects count
  sources="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$build/compile_commands.json")"
  objects="$(find "$build" -path '*/CMakeFiles/*.dir/*' -name '*.o' | wc -l)"
  { grep -A3 '^CMake Warning' "$build.configure.log" || true
    grep -E '(warning|error):' "$build.build.log" || true; } >"$build.diagnostics"
  count="$(grep -cE '^CMake Warning|(warning|error):' "$build.diagnostics")"
  echo "$arch: $objects of $sources objects compiled, $count diagnostics"
  [ "$count" -eq 0 ] || cat "$build.diagnostics"
  [ "$count" -eq 0 ] && [ "$objects" -eq "$sources" ] && [ "$sources" -gt 0 ]
}

# copy_project DEST: the project's files as they are now, without build trees.
copy_project() {
  mkdir -p "$1"
  if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$here" && git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
  else
    (cd "$here" && tar --exclude='./build*' --exclude=./out -cf - .) | tar -xf - -C "$1"
  fi
}

# Each breakage: a name, the file, a Perl substitution applied to it, and the
# diagnostic the check must then report.
breakages=(
  "a wrong four-character code ('pbdi' for 'pbid')|audio/audio_system.h|s/fourCharCode\\(\"pbid\"\\)/fourCharCode(\"pbdi\")/|static.assert.*kAudioProcessPropertyBundleID"
  "a reordered AudioStreamBasicDescription (mFormatFlags before mFormatID)|audio/audio_system.h|s/(  std::uint32_t mFormatID;\\n)(  std::uint32_t mFormatFlags;\\n)/\$2\$1/|static.assert.*AudioStreamBasicDescription"
  "setPrivateTap: in place of setPrivate:|audio/coreaudio/coreaudio_tapping.mm|s/\\[tap setPrivate:/[tap setPrivateTap:/|setPrivateTap"
  "the tapping source without ARC|cmake/apple.cmake|s/:-fobjc-arc>/:>/|needs ARC"
  "a constant of ours named like a Core Audio macro|audio/audio_system.h|s/(inline constexpr const char\\* )kAggregateDeviceUIDKey( = \"uid\";\\n)/\$&\$1kAudioAggregateDeviceUIDKey\$2/|audio_system.h:[0-9]+:[0-9]+: error"
)

run_breakages() {
  local failed=0 row name file edit expected copy
  for row in "${breakages[@]}"; do
    IFS='|' read -r name file edit expected <<<"$row"
    copy="$work/breakage-$((++n))"
    copy_project "$copy/src"
    cp "$copy/src/$file" "$copy/original"
    perl -0pi -e "$edit" "$copy/src/$file"
    if cmp -s "$copy/original" "$copy/src/$file"; then
      echo "breakage: $name: NOT APPLIED (the edit no longer matches $file)"
      failed=1
      continue
    fi
    if check_arch "$copy/src" arm64 "$copy/build" >"$copy/check.log" 2>&1; then
      echo "breakage: $name: NOT CAUGHT (the check passed)"
      failed=1
    elif line="$(grep -m1 -E "$expected" "$copy/build.diagnostics")"; then
      line="${line#"$copy/src/"}"
      echo "breakage: $name: caught: ${line:0:160}"
    else
      echo "breakage: $name: failed, but not with /$expected/:"
      head -5 "$copy/build.diagnostics"
      failed=1
    fi
  done
  echo "macos-check --breakages: $([ $failed -eq 0 ] && echo PASS || echo FAIL)"
  return $failed
}

n=0
if [ "${1:-}" = "--breakages" ]; then
  run_breakages
  exit $?
fi

src="$(cd "${1:-$here}" && pwd)"
failed=0
for arch in arm64 x86_64; do
  check_arch "$src" "$arch" "$work/build-$arch" || failed=1
done
echo "macos-check: $([ $failed -eq 0 ] && echo PASS || echo FAIL) ($sdk)"
exit $failed
