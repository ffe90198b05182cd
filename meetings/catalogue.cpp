/*
 * Maps an audio process to its catalogue row, settling the helper prefixes by executable path
 * before the table is tried by prefix.
 */
#include "meetings/catalogue.h"

namespace corvela {

std::optional<Platform> platformFor(std::string_view bundle, std::int32_t pid,
                                    ExecutablePathLookup executablePath) {
  for (std::string_view helper : helperPrefixes) {
    if (!bundle.starts_with(helper)) continue;
    const std::string path = executablePath(pid);
    // An unreadable path is "" and lands here too, so that helper belongs to no platform.
    if (path.find("/Microsoft Teams.app/") == std::string::npos) return std::nullopt;
    for (const Platform& row : knownPlatforms) {
      if (row.family == "teams") return row;
    }
    return std::nullopt;
  }
  for (const Platform& row : knownPlatforms) {
    if (bundle.starts_with(row.prefix)) return row;
  }
  return std::nullopt;
}

}  // namespace corvela
