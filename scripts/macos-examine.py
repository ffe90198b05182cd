#!/usr/bin/env python3
"""Examines one architecture of a macOS executable that scripts/macos-check.sh
linked on Linux against the SDK's framework stubs, with llvm-otool and
llvm-objdump. Prints one line per finding, "error: " first when it does not
hold, and exits 1 when any does not.

  macos-examine.py --otool PATH --objdump PATH --arch ARCH [--tool README] BINARY

Every executable: no symbol that a framework should supply is left to be
looked up at run time, every linked framework is one we allow and supplies
at least one symbol, and no private framework is linked. With --tool README
(the shipped tool): also the build version (macOS, minimum 14.2), the
frameworks the tool needs, and the embedded property list, which must carry
the bundle identifier and the NSAudioCaptureUsageDescription text that the
README quotes.
"""
import argparse
import collections
import os
import plistlib
import re
import subprocess
import sys

# Symbols of Core Audio, AudioToolbox, Core Foundation and Foundation (their
# functions, constants and Objective-C classes). The SDK has no stubs for the
# system and C++ libraries, whose symbols are left to run-time lookup; one of
# these among them is a misspelt or unlinked framework symbol.
FRAMEWORK_SYMBOL = re.compile(r"^_(k?Audio|k?CF|NS|k?CA|OBJC_(CLASS|METACLASS|EHTYPE)_\$_)|^___CF")
ALLOWED_FRAMEWORKS = {"CoreAudio", "CoreFoundation", "Foundation", "AudioToolbox"}
TOOL_FRAMEWORKS = {"CoreAudio", "CoreFoundation", "Foundation"}
MINIMUM_MACOS = "14.2"

errors = []


def report(where, text, ok=True):
    line = f"{where}: {text}"
    if not ok:
        errors.append(line)
        line = "error: " + line
    print(line)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def build_version(load_commands):
    """platform and minos of LC_BUILD_VERSION, or None."""
    fields, inside = {}, False
    for line in load_commands.splitlines():
        words = line.split()
        if words[:2] == ["cmd", "LC_BUILD_VERSION"]:
            inside = True
        elif inside and words and words[0] == "cmd":
            break
        elif inside and len(words) >= 2:
            fields[words[0]] = words[1]
    return (fields.get("platform"), fields.get("minos")) if inside else None


def linked_libraries(listing):
    """Install names of the LC_LOAD_DYLIB commands (llvm-otool -L)."""
    return [line.split(" (")[0].strip() for line in listing.splitlines() if line.startswith("\t")]


def short_name(install_name):
    match = re.search(r"/([^/]+)\.framework/", install_name)
    if match:
        return match.group(1)
    return re.sub(r"(\.[A-Z])?\.dylib$", "", install_name.rsplit("/", 1)[-1])


def bindings(table_text):
    """(dylib, symbol) of every bound and lazily bound pointer (llvm-objdump
    --bind --lazy-bind); weak binds name no library and are left out."""
    pairs, table = [], None
    for line in table_text.splitlines():
        if line.endswith("table:"):
            table = line
            continue
        words = line.split()
        if table in ("Bind table:", "Lazy bind table:") and len(words) >= 4 and words[0] != "segment":
            pairs.append((words[-2], words[-1]))
    return pairs


def readme_quotes(readme):
    """The values that the README quotes in its indented "<key>  <value>"
    block."""
    quotes = {}
    with open(readme, encoding="utf-8") as file:
        for line in file:
            match = re.match(r"^    (CFBundleIdentifier|NSAudioCaptureUsageDescription)\s{2,}(.+?)\s*$", line)
            if match:
                quotes.setdefault(match.group(1), match.group(2))
    return quotes


def check_symbols(where, arch, binary, options):
    libraries = linked_libraries(run(options.otool, "-arch", arch, "-L", binary))
    pairs = bindings(run(options.objdump, "--macho", f"--arch-name={arch}", "--bind", "--lazy-bind", binary))
    left = sorted({symbol for dylib, symbol in pairs if dylib == "flat-namespace"})
    stray = [symbol for symbol in left if FRAMEWORK_SYMBOL.search(symbol)]
    for symbol in stray:
        report(where, f"{symbol} is left to run-time lookup, but a framework should supply it "
                     "(misspelt, or its framework is not linked)", False)
    per_library = collections.Counter(dylib for dylib, _ in pairs if dylib != "flat-namespace")
    frameworks = [short_name(name) for name in libraries if ".framework/" in name]
    for name in libraries:
        if "/PrivateFrameworks/" in name or "TCC" in name:
            report(where, f"links the private framework {name}; it must only be opened at run time", False)
    for framework in frameworks:
        if framework not in ALLOWED_FRAMEWORKS:
            report(where, f"links {framework}, which is not one of {', '.join(sorted(ALLOWED_FRAMEWORKS))}", False)
        elif per_library[framework] == 0:
            report(where, f"links {framework} but uses none of its symbols", False)
    if options.tool:
        for framework in sorted(TOOL_FRAMEWORKS - set(frameworks)):
            report(where, f"does not link {framework}", False)
    summary = ", ".join(f"{name} {count}" for name, count in sorted(per_library.items()))
    others = [name for name in libraries if ".framework/" not in name]
    report(where, f"links {' '.join(sorted(frameworks))}" + (f" and {' '.join(others)}" if others else "")
           + f"; symbols bound: {summary}; {len(left) - len(stray)} left to the system and C++ libraries")


def check_tool(where, arch, binary, options):
    version = build_version(run(options.otool, "-arch", arch, "-l", binary))
    if version == ("macos", MINIMUM_MACOS):
        report(where, f"build version: macos, minimum {MINIMUM_MACOS}")
    else:
        report(where, f"build version is {version} (platform, minimum), not ('macos', '{MINIMUM_MACOS}')", False)

    dump = run(options.objdump, "--macho", f"--arch-name={arch}", "-j", "__TEXT,__info_plist", binary)
    # objdump heads the dump with a line naming (__TEXT,__info_plist); the list follows it.
    heading = re.search(r"^Contents of \(__TEXT,__info_plist\).*\n", dump, re.MULTILINE)
    if heading is None:
        report(where, "no __TEXT,__info_plist in the binary (the property list is not embedded)", False)
        return
    text = dump[heading.end():]
    try:
        plist = plistlib.loads(text.encode("utf-8"))
    except Exception as error:  # plistlib raises several kinds
        report(where, f"__TEXT,__info_plist does not parse as a property list: {error}", False)
        return
    quotes = readme_quotes(options.tool)
    for key in ("CFBundleIdentifier", "NSAudioCaptureUsageDescription"):
        if key not in quotes:
            report(where, f"the README does not quote {key}", False)
        elif plist.get(key) != quotes[key]:
            report(where, f"__TEXT,__info_plist has {key} {plist.get(key)!r}, the README says {quotes[key]!r}", False)
    if not errors:
        report(where, f"__TEXT,__info_plist: {len(plist)} keys, CFBundleIdentifier {plist['CFBundleIdentifier']}, "
                     "NSAudioCaptureUsageDescription as the README quotes it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--otool", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--tool", metavar="README")
    parser.add_argument("binary")
    options = parser.parse_args()
    where = f"{options.arch} {os.path.basename(options.binary)}"
    try:
        if options.tool:
            check_tool(where, options.arch, options.binary, options)
        check_symbols(where, options.arch, options.binary, options)
    except subprocess.CalledProcessError as error:
        report(where, f"{error.cmd[0]} failed: {error.stderr.strip()}", False)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
