// The permission preflight: every answer of the privacy service, a missing
// framework and a missing function, with and without --probe, through the
// real dynamic loader.
#include <dlfcn.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_mode.h"
#include "capture/setup/permission_preflight.h"
#include "std_streams.h"

namespace corvela {
namespace {

// Expected texts are std::string rather than char pointers so that table rows can join two of them
// with +, as the probe rows do for a library that cannot be used. They are compared whole, newline
// included, so an extra line on standard error fails a row too.
const std::string kUnavailable =
    "info: TCC.framework unavailable \u2014 skipping permission preflight\n";
const std::string kNoSymbol =
    "info: TCCAccessPreflight symbol not found \u2014 skipping permission preflight\n";
// Expected only with --probe. Without it, a granted or undetermined answer prints nothing and
// capture goes on.
const std::string kAuthorized = "info: permission authorized\n";
const std::string kNotDetermined = "info: permission not-determined\n";
// The same text and exit status 1 are expected with and without --probe, so a denial reads alike
// in both modes.
const std::string kDenied =
    "error: permission denied \u2014 System Audio Recording access is not granted for Corvela. "
    "Open System Settings \u2192 Privacy & Security \u2192 System Audio Recording Only and enable "
    "Corvela, then try again.\n";

// The path must not exist, so that the loader itself fails; the run then counts as authorized
// instead of blocking capture.
constexpr const char* kMissingFramework = "/nonexistent/TCC.framework/Versions/A/TCC";

struct PreflightCase {
  const char* label;
  const char* library;
  bool isProbeMode;
  std::string expectedStderr;
  bool goOn;
  // Compared only in rows where goOn is false; the 0 in the other rows is a filler.
  int exitStatus;  // when not going on
};

TEST(PermissionPreflight, EveryOutcomeWithAndWithoutProbe) {
  // The fake libraries give their set answer only to the right question, otherwise 0x7777. A wrong
  // service name would therefore turn "granted, probe" from authorized into not-determined, and
  // let the "denied" row go on.
  const PreflightCase cases[] = {
      {"granted", PREFLIGHT_GRANTED_LIBRARY, false, "", true, 0},
      {"granted, probe", PREFLIGHT_GRANTED_LIBRARY, true, kAuthorized, false, 0},
      {"denied", PREFLIGHT_DENIED_LIBRARY, false, kDenied, false, 1},
      {"denied, probe", PREFLIGHT_DENIED_LIBRARY, true, kDenied, false, 1},
      {"not determined (2)", PREFLIGHT_UNDETERMINED_LIBRARY, false, "", true, 0},
      {"not determined (2), probe", PREFLIGHT_UNDETERMINED_LIBRARY, true, kNotDetermined, false, 0},
      {"other value", PREFLIGHT_UNKNOWN_LIBRARY, false, "", true, 0},
      {"other value, probe", PREFLIGHT_UNKNOWN_LIBRARY, true, kNotDetermined, false, 0},
      {"framework missing", kMissingFramework, false, kUnavailable, true, 0},
      {"framework missing, probe", kMissingFramework, true, kUnavailable + kAuthorized, false, 0},
      {"function missing", PREFLIGHT_WITHOUT_FUNCTION_LIBRARY, false, kNoSymbol, true, 0},
      {"function missing, probe", PREFLIGHT_WITHOUT_FUNCTION_LIBRARY, true,
       kNoSymbol + kAuthorized, false, 0},
      // Its preflight function would answer "denied", but a function it needs
      // is missing: the framework must not load at all rather than fail later.
      {"unresolved function", PREFLIGHT_UNRESOLVED_LIBRARY, false, kUnavailable, true, 0},
      {"unresolved function, probe", PREFLIGHT_UNRESOLVED_LIBRARY, true,
       kUnavailable + kAuthorized, false, 0},
  };
  for (const PreflightCase& c : cases) {
    SCOPED_TRACE(c.label);
    // One redirection per row, so each row's output is compared on its own; err and out are read
    // after finish().
    testing::RedirectedStdStreams streams("");
    const PreflightResult result =
        runPermissionPreflight({c.library, "TCCAccessPreflight"}, c.isProbeMode);
    streams.finish();
    EXPECT_EQ(streams.err, c.expectedStderr);
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(result.goOn, c.goOn);
    if (!c.goOn) {
      EXPECT_EQ(result.exitStatus, c.exitStatus);
    }
    // The framework is closed again on every path.
    void* stillLoaded = ::dlopen(c.library, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is still in the process.
    // A handle left open by one row would show here, and could also spoil later rows that use the
    // same library.
    EXPECT_EQ(stillLoaded, nullptr);
    // A successful dlopen adds a reference even with RTLD_NOLOAD, so this check has to give its
    // own back.
    if (stillLoaded != nullptr) ::dlclose(stillLoaded);
  }
}

TEST(PermissionPreflight, SystemFrameworkAndFunctionNames) {
  // The other tests pass their own library, so the real path and function name are checked only
  // here, as text, without loading anything.
  const PreflightLibrary library = systemPreflightLibrary();
  EXPECT_EQ(library.frameworkPath, "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC");
  EXPECT_EQ(library.functionName, "TCCAccessPreflight");
}

// Only a denial or --probe ends capture before any audio object exists; a
// granted or undetermined permission lets set-up go on.
TEST(PermissionPreflight, DecidesWhetherAnyAudioObjectIsCreated) {
  struct Case {
    const char* library;
    bool isProbeMode;
    int exitStatus;
    // Checked through the call log: false means that not one logged call reached the audio system.
    bool createsTap;
  };
  const Case cases[] = {
      {PREFLIGHT_DENIED_LIBRARY, false, 1, false},
      {PREFLIGHT_DENIED_LIBRARY, true, 1, false},
      {PREFLIGHT_GRANTED_LIBRARY, true, 0, false},
      {kMissingFramework, true, 0, false},
      {PREFLIGHT_UNDETERMINED_LIBRARY, false, 0, true},
      {kMissingFramework, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + (c.isProbeMode ? " --probe" : ""));
    SimulatedAudioSystem audio;
    // Set-up needs an output device to get as far as a tap. This call must stay out of the log, or
    // the rows expecting an empty log would fail.
    audio.setDefaultOutputDevice(0x50, "speakers");
    testing::RedirectedStdStreams streams("");
    const int status = runCaptureMode(audio, c.isProbeMode, {c.library, "TCCAccessPreflight"});
    streams.finish();
    EXPECT_EQ(status, c.exitStatus);
    EXPECT_EQ(!audio.callLog().empty(), c.createsTap);
    // Holds for the rows that create a tap as well: it must be gone again when runCaptureMode
    // returns.
    EXPECT_EQ(audio.liveTapCount(), 0u);
  }
}

// CORVELA_SKIP_PREFLIGHT=1, and only that value, lets capture go on past a
// denial without asking; --probe asks all the same.
TEST(PermissionPreflight, TheTestingSwitchSkipsOnlyCapturesPreflight) {
  const std::string kSkipped =
      "info: permission preflight skipped (CORVELA_SKIP_PREFLIGHT=1, for testing only)\n";
  struct Case {
    const char* value;  // null: unset
    bool isProbeMode;
    std::string expectedStderr;
    bool goOn;
  };
  // The library used below always answers "denied", so going on can only come from the switch. "0"
  // and "yes" show that merely setting the variable is not enough.
  const Case cases[] = {
      {"1", false, kSkipped, true},
      {"1", true, kDenied, false},
      {"0", false, kDenied, false},
      {"yes", false, kDenied, false},
      {nullptr, false, kDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "unset") + (c.isProbeMode ? " --probe" : ""));
    // The null row relies on the unsetenv at the end of each earlier pass, which also removes a
    // value inherited from the environment.
    if (c.value != nullptr) ::setenv("CORVELA_SKIP_PREFLIGHT", c.value, 1);
    testing::RedirectedStdStreams streams("");
    const PreflightResult result =
        runPermissionPreflight({PREFLIGHT_DENIED_LIBRARY, "TCCAccessPreflight"}, c.isProbeMode);
    streams.finish();
    ::unsetenv("CORVELA_SKIP_PREFLIGHT");
    EXPECT_EQ(streams.err, c.expectedStderr);
    EXPECT_EQ(result.goOn, c.goOn);
  }
}

}  // namespace
}  // namespace corvela
