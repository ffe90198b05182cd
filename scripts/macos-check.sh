#!/usr/bin/env bash
# Builds the macOS build on this machine, for arm64 and x86_64, against the
# macOS SDK sysroot that MACOS_SDK names (14.2 or later), with clang and
# cmake/darwin-cross.cmake: every object of the Apple build with its flags
# (C++20, -Wall -Wextra -Wpedantic, ARC for the Objective-C++ source,
# macOS 14.2 as the deployment target), the acceptance kit's helper programs
# included. Then it links the executables with ld64.lld against the SDK's
# framework stubs, makes a universal CorvelaAudioHelper with llvm-lipo, and
# inspects it with llvm-otool and llvm-objdump:
#   - both architectures are there;
#   - the build-version load command says macOS, minimum 14.2;
#   - the linked frameworks are exactly those that supply the symbols the code
#     uses (CoreAudio, CoreFoundation, Foundation, and AudioToolbox when used),
#     and never a private framework (the permission library is opened at run
#     time, never linked);
#   - no symbol that a framework should supply (Audio*, CF*, NS*, Objective-C
#     classes) is left to be looked up at run time: the SDK has no stubs for
#     the system and C++ libraries, so their symbols are, and a misspelt
#     framework function would hide among them;
#   - the embedded __TEXT,__info_plist parses as a property list with the
#     bundle identifier and the NSAudioCaptureUsageDescription text that the
#     README quotes for macOS.
# Every test source is compiled too, for both architectures, with the flags
# the Apple build gives it and the host's GoogleTest headers (-fsyntax-only:
# GoogleTest's libraries for macOS are not at hand), so that a Linux-only
# call in a test shows here before it stops the build on a Mac.
# Fails on any compiler or linker diagnostic, on any object that does not
# build, on CMake warnings, and on any inspection that does not hold.
#
#   MACOS_SDK=<sysroot> scripts/macos-check.sh [PROJECT_DIR]
#   MACOS_SDK=<sysroot> scripts/macos-check.sh --breakages
#
# --breakages copies the project once per deliberate breakage (a wrong
# four-character code, a reordered stream description, a misspelt tap setter,
# the Objective-C++ source without ARC, a name of ours that a Core Audio macro
# takes over, a misspelt framework function, a framework the code does not
# use, the property list section left out, a Linux-only call in a test),
# builds each copy for arm64 (its tests only when the breakage is in one), and
# fails unless every copy fails the check with the diagnostic that breakage
# should cause: the check is known to bite.
#
# Needs clang, cmake, make, python3, LLVM's lld and binary tools (Debian:
# lld and llvm, any version from 14 on; scripts/install-deps.sh installs them),
# and GoogleTest's headers (Debian: libgtest-dev, libgmock-dev).
# The sysroot holds Apple's headers and stubs under Apple's SDK licence: they
# are used to check and never belong in the project. The linked executables
# cannot run (the system and C++ libraries are not linked) and are deleted
# with the work directory; the shipped tool is linked on a Mac.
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

# llvm_tool NAME: the path of an LLVM tool under its plain or a versioned
# name (Debian installs ld64.lld-14, llvm-otool-14), or in LLVM's own bin
# directory; the newest version first.
llvm_tool() {
  local name="$1" version dir
  for version in "" -21 -20 -19 -18 -17 -16 -15 -14; do
    command -v "$name$version" 2>/dev/null && return 0
  done
  for dir in $(ls -d /usr/lib/llvm-*/bin 2>/dev/null | sort -V -r); do
    [ -x "$dir/$name" ] && echo "$dir/$name" && return 0
  done
  return 1
}
declare -A llvm
for tool in ld64.lld llvm-ar llvm-ranlib llvm-lipo llvm-otool llvm-objdump; do
  if ! llvm["$tool"]="$(llvm_tool "$tool")"; then
    echo "macos-check: $tool not found; install Debian's lld and llvm (scripts/install-deps.sh)" >&2
    exit 2
  fi
done
inspect=(python3 "$here/scripts/macos-examine.py" --otool "${llvm[llvm-otool]}" --objdump "${llvm[llvm-objdump]}")
# The acceptance kit's programs that call Core Audio; the portable ones call
# no framework.
kit_programs=(acceptance/acceptance-duplex acceptance/acceptance-output-device
  acceptance/acceptance-tap-description)

work="$(mktemp -d "${TMPDIR:-/tmp}/corvela-macos-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# GoogleTest for the tests' configuration: a package whose targets carry only
# the host's headers, linked into a directory of their own so that no other
# host header can be found through it.
gtest_headers=""
for dir in /usr/include /usr/local/include; do
  [ -f "$dir/gtest/gtest.h" ] && gtest_headers="$dir" && break
done
if [ -z "$gtest_headers" ]; then
  echo "macos-check: GoogleTest's headers not found (Debian: libgtest-dev, libgmock-dev)" >&2
  exit 2
fi
mkdir -p "$work/gtest/include"
for name in gtest gmock; do
  [ -d "$gtest_headers/$name" ] && ln -s "$gtest_headers/$name" "$work/gtest/include/$name"
done
cat >"$work/gtest/GTestConfig.cmake" <<'CMAKE'
foreach(target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} INTERFACE IMPORTED)
    set_target_properties(GTest::${target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/include")
  endif()
endforeach()
CMAKE
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
    -DCMAKE_OBJCXX_COMPILER_LAUNCHER=ccache)
fi

# check_tests SOURCE_DIR ARCH BUILD_DIR: configures the tests of one
# architecture (configuration only) and compiles every source under tests/
# with -fsyntax-only and the compile command CMake gives it; prints
# "<arch>: N of M test sources compiled, D diagnostics", appends the
# diagnostics to BUILD_DIR.diagnostics; fails on any of them.
check_tests() {
  local src="$1" arch="$2" build="$3-tests"
  if ! cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/darwin-cross.cmake" -DCMAKE_OSX_SYSROOT="$sdk" \
      -DCORVELA_MACOS_ARCH="$arch" -DCORVELA_BUILD_TESTS=ON -DGTest_DIR="$work/gtest" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1; then
    echo "$arch: cmake configure of the tests failed"
    tail -20 "$build.configure.log"
    { echo "error: cmake configure of the tests failed"; tail -20 "$build.configure.log"; } \
      >>"$3.diagnostics"
    return 1
  fi
  python3 - "$build/compile_commands.json" "$src/tests/" "$jobs" >"$build.log" 2>&1 <<'PYTHON'
import concurrent.futures, json, shlex, subprocess, sys

commands, under, jobs = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])

def syntax_only(entry):
    # The build's own command, without its outputs: nothing is written.
    args, kept, skip = shlex.split(entry["command"]), [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MT", "-MF"):
            skip = True
        elif arg not in ("-c", "-MD"):
            kept.append(arg)
    run = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr

tests = [entry for entry in commands if entry["file"].startswith(under)]
with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
    results = list(pool.map(syntax_only, tests))
passed = 0
for path, status, errors in results:
    sys.stdout.write(errors)
    if status == 0 and not errors:
        passed += 1
    elif status != 0 and "error:" not in errors:
        print(f"error: {path}: the compiler answered {status}")
print(f"test sources: {passed} of {len(tests)}")
PYTHON
  local line sources passed count
  line="$(grep '^test sources: ' "$build.log" | tail -1)"
  sources="$(sed -E 's/.* of ([0-9]+)$/\1/' <<<"$line")"
  passed="$(sed -E 's/^test sources: ([0-9]+) of .*/\1/' <<<"$line")"
  { grep -A3 '^CMake Warning' "$build.configure.log" || true
    grep -E '(warning|error):' "$build.log" || true; } >"$build.diagnostics"
  count="$(grep -cE '^CMake Warning|(warning|error):' "$build.diagnostics")"
  cat "$build.diagnostics" >>"$3.diagnostics"
  echo "$arch: ${passed:-0} of ${sources:-0} test sources compiled, $count diagnostics"
  [ "$count" -eq 0 ] || cat "$build.diagnostics"
  [ "$count" -eq 0 ] && [ -n "$sources" ] && [ "$sources" -gt 0 ] && [ "$passed" = "$sources" ]
}

# check_arch SOURCE_DIR ARCH BUILD_DIR [tests]: configures, compiles and links
# one architecture, and with "tests" compiles the tests' sources too (see
# check_tests); prints "<arch>: N of M objects compiled, D diagnostics" and
# the diagnostics, leaves them in BUILD_DIR.diagnostics; fails on any of them.
check_arch() {
  local src="$1" arch="$2" build="$3" tests="${4:-}"
  if ! cmake -S "$src" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/darwin-cross.cmake" -DCMAKE_OSX_SYSROOT="$sdk" \
      -DCORVELA_MACOS_ARCH="$arch" -DCORVELA_BUILD_TESTS=OFF -DCORVELA_MACOS_LINK=ON \
      -DCORVELA_LD64_LLD="${llvm[ld64.lld]}" -DCORVELA_LLVM_AR="${llvm[llvm-ar]}" \
      -DCORVELA_LLVM_RANLIB="${llvm[llvm-ranlib]}" "${launcher[@]}" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1; then
    echo "$arch: cmake configure failed"
    tail -20 "$build.configure.log"
    cp "$build.configure.log" "$build.diagnostics"
    return 1
  fi
  CCACHE_BASEDIR="$src" cmake --build "$build" -j"$jobs" -- -k >"$build.build.log" 2>&1
  local sources objects count
  sources="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$build/compile_commands.json")"
  objects="$(find "$build" -path '*/CMakeFiles/*.dir/*' -name '*.o' | wc -l)"
  { grep -A3 '^CMake Warning' "$build.configure.log" || true
    grep -E '(warning|error):' "$build.build.log" || true; } >"$build.diagnostics"
  count="$(grep -cE '^CMake Warning|(warning|error):' "$build.diagnostics")"
  echo "$arch: $objects of $sources objects compiled, $count diagnostics"
  [ "$count" -eq 0 ] || cat "$build.diagnostics"
  local tests_pass=0
  [ "$tests" != tests ] || check_tests "$src" "$arch" "$build" || tests_pass=1
  [ "$count" -eq 0 ] && [ "$objects" -eq "$sources" ] && [ "$sources" -gt 0 ] &&
    [ -f "$build/CorvelaAudioHelper" ] && [ $tests_pass -eq 0 ]
}

# inspect_build SOURCE_DIR BUILD_DIR ARCH BINARY: inspects the tool (BINARY, which may
# be the universal one) and the kit's Core Audio programs of one
# architecture; appends what fails to BUILD_DIR.diagnostics.
inspect_build() {
  local src="$1" build="$2" arch="$3" binary="$4" program failed=0
  "${inspect[@]}" --arch "$arch" --tool "$src/README.md" "$binary" >"$build.inspection" || failed=1
  for program in "${kit_programs[@]}"; do
    "${inspect[@]}" --arch "$arch" "$build/$program" >>"$build.inspection" || failed=1
  done
  sed "s|^|  |" "$build.inspection"
  grep '^error:' "$build.inspection" >>"$build.diagnostics"
  return $failed
}

# universal ARM_BUILD X86_BUILD OUTPUT: the tool for both architectures in one
# file, checked to hold exactly those two.
universal() {
  local archs
  "${llvm[llvm-lipo]}" -create "$1/CorvelaAudioHelper" "$2/CorvelaAudioHelper" -output "$3" || return 1
  archs="$("${llvm[llvm-lipo]}" -archs "$3" | tr ' ' '\n' | sort | xargs)"
  if [ "$archs" = "arm64 x86_64" ]; then
    echo "universal: CorvelaAudioHelper holds $archs"
  else
    echo "error: universal: CorvelaAudioHelper holds '$archs', not arm64 and x86_64"
    return 1
  fi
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
  "a misspelt framework function (AudioDeviceStrat), declared by hand|audio/coreaudio/coreaudio_audio_system.cpp|s/(#include <CoreAudio\\/AudioHardware.h>\\n)/\$1extern \"C\" OSStatus AudioDeviceStrat(AudioObjectID, AudioDeviceIOProcID);\\n/; s/::AudioDeviceStart\\(/::AudioDeviceStrat(/|_AudioDeviceStrat is left to run-time lookup"
  "a framework linked that the code does not use (IOKit)|cmake/apple.cmake|s/\"-framework CoreAudio\"/\"-framework CoreAudio\" \"-framework IOKit\"/|links IOKit, which is not one of"
  "a build for a later macOS than the tool needs (15.0)|cmake/darwin-cross.cmake|s/(set\\(CMAKE_OSX_DEPLOYMENT_TARGET )14\\.2 /\${1}15.0 /|build version is .*not \\('macos', '14.2'\\)"
  "the embedded property list left out|cmake/apple.cmake|s/\\n *\"LINKER:-sectcreate,__TEXT,__info_plist,[^\\n]*\"\\)/)/|no __TEXT,__info_plist in the binary"
  "a Linux-only call in a test (F_SETPIPE_SZ unguarded)|tests/capture/capture_test_support.h|s/(inline std::size_t leaveOnePageOfRoom\\(const int fds\\[2\\]\\) \\{\\n)/\$1  ::fcntl(fds[0], F_SETPIPE_SZ, 4096);\\n/|capture_test_support.h:[0-9]+:[0-9]+: error: use of undeclared identifier 'F_SETPIPE_SZ'"
)

run_breakages() {
  local failed=0 row name file edit expected copy tests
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
    # The tests are compiled only for a breakage in them: the others are
    # caught by the build, and each test pass costs minutes.
    tests=""
    [ "${file#tests/}" = "$file" ] || tests=tests
    if check_arch "$copy/src" arm64 "$copy/build" $tests >"$copy/check.log" 2>&1 &&
        inspect_build "$copy/src" "$copy/build" arm64 "$copy/build/CorvelaAudioHelper" >>"$copy/check.log" 2>&1; then
      echo "breakage: $name: NOT CAUGHT (the check passed)"
      failed=1
    elif line="$(grep -m1 -E "$expected" "$copy/build.diagnostics")"; then
      # ccache, when used, hands the compiler paths relative to the copy.
      line="$(sed -E "s#^($copy/src/|(\.\./)+src/)##" <<<"$line")"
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
  check_arch "$src" "$arch" "$work/build-$arch" tests || failed=1
done
# The kit that runs these programs on a Mac must at least parse, also in
# POSIX mode, and use nothing that macOS's own bash 3.2 lacks (comments
# aside): associative arrays, mapfile/readarray, case conversion, `|&`, `;&`
# and `;;&`, negative indices, `wait -n`, `&>>`, coproc, namerefs.
kit="$src/scripts/macos-acceptance.sh"
if bash -n "$kit" && bash --posix -n "$kit"; then
  echo "acceptance kit: scripts/macos-acceptance.sh parses (also with --posix)"
else
  failed=1
fi
if too_new="$(grep -nE '^[^#]*(declare -A|local -A|mapfile|readarray|\$\{[A-Za-z_][A-Za-z_0-9]*(,,?|\^\^?)|[|]&|;;?&|\[-[0-9]+\]|wait -n|&>>|coproc|(declare|local) -n )' "$kit")"; then
  echo "error: acceptance kit: what bash 3.2 lacks:"
  echo "$too_new"
  failed=1
else
  echo "acceptance kit: nothing that bash 3.2 lacks"
fi
if [ $failed -eq 0 ]; then
  universal "$work/build-arm64" "$work/build-x86_64" "$work/CorvelaAudioHelper" || failed=1
fi
if [ $failed -eq 0 ]; then
  for arch in arm64 x86_64; do
    inspect_build "$src" "$work/build-$arch" "$arch" "$work/CorvelaAudioHelper" || failed=1
  done
fi
echo "macos-check: $([ $failed -eq 0 ] && echo PASS || echo FAIL) ($sdk)"
exit $failed
