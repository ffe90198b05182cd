# The macOS build, included by the top-level CMakeLists.txt after the
# executable is defined: the Core Audio backend's Objective-C++ source with
# ARC, the frameworks, a universal executable, and the information property
# list embedded in the executable, where the platform reads the identity and
# the audio-capture purpose text of a tool that has no bundle.

# Process taps exist from macOS 14.2 on, and the backend calls them unguarded.
# The default is set in the top-level CMakeLists.txt, before project().
if(CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS 14.2)
  message(FATAL_ERROR
    "CMAKE_OSX_DEPLOYMENT_TARGET is ${CMAKE_OSX_DEPLOYMENT_TARGET}; the tool needs macOS 14.2 or later")
endif()

# audio/ enables Objective-C++ for the directory that compiles the .mm; the top
# directory, which links the executable, gets the language too.
enable_language(OBJCXX)
target_compile_options(corvela_platform_audio PRIVATE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)

# CFString and CFUUID in the platform services; Core Audio, Foundation and
# CoreFoundation in the audio backend.
target_link_libraries(corvela_core PUBLIC "-framework CoreFoundation")
target_link_libraries(corvela_platform_audio PUBLIC
  "-framework CoreAudio" "-framework Foundation" "-framework CoreFoundation")

# Universal unless the builder chose architectures. Only the shipped tool and
# what it links: the tests keep the host's architecture, so that they link with
# a GoogleTest built for the host alone.
if(NOT CMAKE_OSX_ARCHITECTURES)
  set_target_properties(CorvelaAudioHelper corvela_core corvela_platform_audio
    PROPERTIES OSX_ARCHITECTURES "arm64;x86_64")
endif()

# The information property list goes into the __TEXT,__info_plist section at
# link time; editing the list relinks the executable.
set(CORVELA_INFO_PLIST "${PROJECT_SOURCE_DIR}/resources/Info.plist")
target_link_options(CorvelaAudioHelper PRIVATE
  "LINKER:-sectcreate,__TEXT,__info_plist,${CORVELA_INFO_PLIST}")
set_property(TARGET CorvelaAudioHelper APPEND PROPERTY LINK_DEPENDS "${CORVELA_INFO_PLIST}")
