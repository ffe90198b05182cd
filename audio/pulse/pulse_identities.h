// Which application a sound-server client belongs to, as a bundle identifier
// of the meeting catalogue. Real Linux applications set no application.id;
// they show themselves through their Flatpak or Snap identity (added by
// PipeWire), the name of their client and the executable libpulse reports.
// One table, ranked by how much each kind of evidence can be trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvela {

// What one client or one stream says about its application.
struct PulseIdentity {
  std::string applicationID;    // application.id
  std::string applicationName;  // application.name (the client's, or the stream's copy)
  std::string processBinary;    // application.process.binary
  std::string portalAppID;      // pipewire.access.portal.app_id: the Flatpak app id
  std::string snapID;           // pipewire.snap.id: the snap's name
};

// What a table row looks at. Ranked: the first kind that names a process wins.
enum class IdentityEvidence {
  kPortalAppID,   // exact Flatpak app id
  kSnapID,        // exact snap name
  kNameExact,     // application.name, whole
  kNamePrefix,    // application.name, beginning (covers "<Product> input")
  kBinary,        // normalisedBinary(application.process.binary), whole
};

struct IdentityRow {
  IdentityEvidence evidence;
  std::string_view value;
  std::string_view bundleID;
};

// The table itself, exposed so that its tests can walk it row by row.
const std::vector<IdentityRow>& linuxIdentityTable();

// An executable's base name without the decorations packagers add: the
// directory, NixOS's ".NAME-wrapped", and one of "-bin", "-esr",
// "-browser", "-stable".
std::string normalisedBinary(std::string_view binary);

// The bundle identifier of a process from what its clients and streams say,
// clients first: application.id as given, then the table by rank; a Flatpak
// app id the table does not know passes through as it is. nullopt when
// nothing names a known application (generic names such as "Chromium" or
// "WEBRTC VoiceEngine" never do on their own).
std::optional<std::string> bundleIDFromIdentities(const std::vector<const PulseIdentity*>& said);

}  // namespace corvela
