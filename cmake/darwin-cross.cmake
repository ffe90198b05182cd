# Toolchain for compiling the macOS build on another system (Linux) with
# clang, against a macOS SDK sysroot: scripts/macos-check.sh uses it. It
# compiles every object with the flags the Apple build gives it, for one
# architecture per build directory; archiving and linking are no-ops, since
# neither Apple's linker nor its libraries are at hand.
#
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/darwin-cross.cmake \
#     -DCMAKE_OSX_SYSROOT=<sysroot> -DCORVELA_MACOS_ARCH=arm64     (or x86_64)
#
# The sysroot defaults to the MACOS_SDK environment variable.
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

# Only objects: the compiler checks never link, and archives and executables
# are stand-in files.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVELA_MACOS_ARCH)
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
  set(CMAKE_${lang}_LINK_EXECUTABLE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
endforeach()
set(CMAKE_INSTALL_NAME_TOOL true CACHE FILEPATH "Nothing is linked")
