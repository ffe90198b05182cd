// The known meeting applications and browsers, and the mapping of one audio
// process (bundle identifier and process id) to the platform it belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace corvela {

// One known application. `family` is the key every per-family map uses, the
// value --ignore names and the "platform" member of the event lines.
struct Platform {
  std::string_view prefix;
  std::string_view family;
  std::string_view name;
  bool isBrowser = false;
};

// Matching order: the first row whose prefix begins the bundle identifier wins.
inline constexpr std::array<Platform, 11> knownPlatforms{{
    {"us.zoom.", "zoom", "Zoom", false},
    {"com.microsoft.teams", "teams", "Microsoft Teams", false},
    {"Cisco-Systems.Spark", "webex", "Webex", false},
    {"com.cisco.webexmeetingsapp", "webex", "Webex", false},
    {"com.tinyspeck.slackmacgap", "slack", "Slack", false},
    {"com.apple.FaceTime", "facetime", "FaceTime", false},
    {"com.google.Chrome", "chrome", "Chrome", true},
    {"com.apple.Safari", "safari", "Safari", true},
    {"com.microsoft.edgemac", "edge", "Edge", true},
    {"company.thebrowser.Browser", "arc", "Arc", true},
    {"org.mozilla.firefox", "firefox", "Firefox", true},
}};

// Browser-engine helper processes. They are matched by where their executable
// lies, never by the table: the first one also begins with Edge's prefix.
inline constexpr std::array<std::string_view, 2> helperPrefixes{
    "com.microsoft.edgemac.framework",
    "com.apple.WebKit.GPU",
};

// The executable path of a process id, or "" when it cannot be read.
using ExecutablePathLookup = std::string (*)(std::int32_t pid);

// The platform of an audio process, or none. The path is looked up only for
// helper processes, which belong to Microsoft Teams when their executable
// lies inside "/Microsoft Teams.app/" and to nothing otherwise.
std::optional<Platform> platformFor(std::string_view bundle, std::int32_t pid,
                                    ExecutablePathLookup executablePath = platform::executablePathOf);

}  // namespace corvela
