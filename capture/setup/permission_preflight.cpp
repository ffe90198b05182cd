/*
 * Asks the platform's privacy service, through a function found at run time, whether system audio
 * may be recorded, and turns the answer into a status line and a go-on or exit result. Control
 * runs one way: load the library, look up the function, call it, close the library. When loading
 * or lookup fails, the check ends there with a permissive result. A probe takes the same path but
 * leaves with an exit status in each case.
 */
#include "capture/setup/permission_preflight.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/output.h"
#include "platform/platform.h"

namespace corvela {

namespace {

using PreflightFunction = std::int32_t (*)(const void* service, const void* options);

// An answer other than these two lets capture go on without a line, and a probe reports it as
// not-determined.
constexpr std::int32_t kPreflightGranted = 0;
constexpr std::int32_t kPreflightDenied = 1;

constexpr const char* kAuthorizedLine = "info: permission authorized\n";
constexpr const char* kNotDeterminedLine = "info: permission not-determined\n";
constexpr const char* kDeniedLine =
    "error: permission denied \u2014 System Audio Recording access is not granted for Corvela. "
    "Open System Settings \u2192 Privacy & Security \u2192 System Audio Recording Only and "
    "enable Corvela, then try again.\n";

PreflightResult goOn() { return {true, 0}; }
PreflightResult exitWith(int status) { return {false, status}; }

// Only the exact text "1" counts, so "0", "true" or an unset variable leave the check on.
bool skipRequested() {
  const char* value = std::getenv("CORVELA_SKIP_PREFLIGHT");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

PreflightLibrary systemPreflightLibrary() {
  return {"/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC", "TCCAccessPreflight"};
}

PreflightResult runPermissionPreflight(const PreflightLibrary& library, bool isProbeMode) {
  if (!isProbeMode && skipRequested()) {
    writeStderrLine(
        "info: permission preflight skipped (CORVELA_SKIP_PREFLIGHT=1, for testing only)\n");
    return goOn();
  }
  void* framework = ::dlopen(library.frameworkPath.c_str(), RTLD_NOW);
  if (framework == nullptr) {
    writeStderrLine("info: TCC.framework unavailable \u2014 skipping permission preflight\n");
    if (isProbeMode) {
      writeStderrLine(kAuthorizedLine);
      return exitWith(0);
    }
    return goOn();
  }

  void* symbol = ::dlsym(framework, library.functionName.c_str());
  if (symbol == nullptr) {
    writeStderrLine(
        "info: TCCAccessPreflight symbol not found \u2014 skipping permission preflight\n");
    if (isProbeMode) writeStderrLine(kAuthorizedLine);
    ::dlclose(framework);
    return isProbeMode ? exitWith(0) : goOn();
  }

  // The loader hands out an object pointer; copying its bits is the portable
  // way to turn it into the function it names.
  PreflightFunction preflight = nullptr;
  static_assert(sizeof preflight == sizeof symbol);
  std::memcpy(&preflight, &symbol, sizeof preflight);

  const void* service = platform::createPlatformString("kTCCServiceAudioCapture");
  const std::int32_t result = preflight(service, nullptr);
  // Released only now, because the service name must stay valid for the whole call.
  platform::releasePlatformString(service);

  PreflightResult outcome = goOn();
  // Denial is tested before the mode, so a denied probe also gets the error line and status 1; its
  // other answers exit with 0.
  if (result == kPreflightDenied) {
    writeStderrLine(kDeniedLine);
    outcome = exitWith(1);
  } else if (isProbeMode) {
    writeStderrLine(result == kPreflightGranted ? kAuthorizedLine : kNotDeterminedLine);
    outcome = exitWith(0);
  }
  ::dlclose(framework);
  return outcome;
}

}  // namespace corvela
