# Toolchain for building the macOS build on another system (Linux) with
# clang, against a macOS SDK sysroot: scripts/macos-check.sh uses it. It
# compiles every object with the flags the Apple build gives it, for one
# architecture per build directory. By default archiving and linking are
# no-ops; with CORVELA_MACOS_LINK on, LLVM's archiver and Mach-O linker
# (ld64.lld) link the executables against the SDK's framework stubs (.tbd).
# The SDK has no stubs for the system and C++ libraries, so their symbols are
# left to be looked up at run time: such an executable is for inspection
# only, never for running or shipping.
#
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/darwin-cross.cmake \
#     -DCMAKE_OSX_SYSROOT=<sysroot> -DCORVELA_MACOS_ARCH=arm64     (or x86_64)
#     [-DCORVELA_MACOS_LINK=ON]
#
# The sysroot defaults to the MACOS_SDK environment variable. The LLVM tools
# are found under their plain or versioned names (Debian installs ld64.lld-14);
# CORVELA_LD64_LLD, CORVELA_LLVM_AR and CORVELA_LLVM_RANLIB name them directly.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.2)  # the kernel of macOS 14.2
if(NOT CORVELA_MACOS_ARCH)
  set(CORVELA_MACOS_ARCH arm64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CORVELA_MACOS_ARCH})
if(NOT CMAKE_OSX_SYSROOT AND DEFINED ENV{MACOS_SDK})
  set(CMAKE_OSX_SYSROOT "$ENV{MACOS_SDK}")
endif()
set(CMAKE_OSX_ARCHITECTURES ${CORVELA_MACOS_ARCH} CACHE STRING "One architecture per build directory")
set(CMAKE_OSX_DEPLOYMENT_TARGET 14.2 CACHE STRING "Oldest macOS the tool runs on")

find_program(CORVELA_CLANG NAMES clang clang-19 clang-18 clang-17 clang-16 clang-15 clang-14 REQUIRED)
find_program(CORVELA_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${CORVELA_CLANG})
set(CMAKE_CXX_COMPILER ${CORVELA_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${CORVELA_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${CORVELA_MACOS_ARCH}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
endforeach()
# Apple's clang uses libc++ for macOS; a clang from elsewhere is told so.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVELA_MACOS_ARCH CORVELA_MACOS_LINK
  CORVELA_LD64_LLD CORVELA_LLVM_AR CORVELA_LLVM_RANLIB)
set(CMAKE_INSTALL_NAME_TOOL true CACHE FILEPATH "Nothing is installed")

if(CORVELA_MACOS_LINK)
  # Plain names first, then versioned ones, then LLVM's own bin directories.
  file(GLOB corvela_llvm_bins LIST_DIRECTORIES true /usr/lib/llvm-*/bin)
  list(SORT corvela_llvm_bins COMPARE NATURAL ORDER DESCENDING)
  set(corvela_versions 21 20 19 18 17 16 15 14)
  list(TRANSFORM corvela_versions PREPEND "ld64.lld-" OUTPUT_VARIABLE lld_names)
  list(TRANSFORM corvela_versions PREPEND "llvm-ar-" OUTPUT_VARIABLE ar_names)
  list(TRANSFORM corvela_versions PREPEND "llvm-ranlib-" OUTPUT_VARIABLE ranlib_names)
  find_program(CORVELA_LD64_LLD NAMES ld64.lld ${lld_names} HINTS ${corvela_llvm_bins} REQUIRED)
  find_program(CORVELA_LLVM_AR NAMES llvm-ar ${ar_names} HINTS ${corvela_llvm_bins} REQUIRED)
  find_program(CORVELA_LLVM_RANLIB NAMES llvm-ranlib ${ranlib_names} HINTS ${corvela_llvm_bins} REQUIRED)
  set(CMAKE_AR "${CORVELA_LLVM_AR}" CACHE FILEPATH "LLVM's archiver, with Mach-O symbol tables" FORCE)
  set(CMAKE_RANLIB "${CORVELA_LLVM_RANLIB}" CACHE FILEPATH "LLVM's ranlib" FORCE)
  foreach(lang C CXX OBJCXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --format=darwin <TARGET> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --format=darwin <TARGET> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>")
  endforeach()
  # -mlinker-version makes clang pass -platform_version, which ld64.lld needs;
  # -nostdlib drops libSystem and libc++, which the SDK has no stubs for.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
    "--ld-path=${CORVELA_LD64_LLD} -mlinker-version=609 -nostdlib -Wl,-undefined,dynamic_lookup")
else()
  # Only objects: archives and executables are stand-in files.
  foreach(lang C CXX OBJCXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "")
    set(CMAKE_${lang}_LINK_EXECUTABLE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
  endforeach()
endif()
