// The system-audio-recording permission check that opens capture mode. The
// privacy service is a private framework loaded at run time, so the check is
// advisory: a missing framework or function counts as granted.
#pragma once

#include <string>

namespace corvela {

// Where the preflight function lives. The tool passes the system's framework;
// tests pass small libraries of their own.
struct PreflightLibrary {
  std::string frameworkPath;
  std::string functionName;
};

PreflightLibrary systemPreflightLibrary();

// Whether capture goes on, and the exit status when it does not.
struct PreflightResult {
  bool goOn = true;
  int exitStatus = 0;
};

// Asks the privacy service, writes the outcome lines to standard error and
// closes the library again before returning. With isProbeMode it only
// reports: goOn is then always false.
//
// For testing only: with CORVELA_SKIP_PREFLIGHT=1 in the environment, capture
// (not --probe) goes on without asking and says so in one line, so that what
// capture does without the permission can be watched on a Mac where the
// service answers "denied". The parent application never sets it.
PreflightResult runPermissionPreflight(const PreflightLibrary& library, bool isProbeMode);

}  // namespace corvela
