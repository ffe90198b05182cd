#include "audio/pulse/pulse_identities.h"

#include <array>

namespace corvela {

namespace {

// Catalogue bundle identifiers the Linux applications map to. Chromium and
// the browsers built on it count as Chrome (same engine, same web meetings),
// each under an identifier of its own below Chrome's prefix.
constexpr std::string_view kZoom = "us.zoom.xos";
constexpr std::string_view kTeams = "com.microsoft.teams";
constexpr std::string_view kWebex = "Cisco-Systems.Spark";
constexpr std::string_view kSlack = "com.tinyspeck.slackmacgap";
constexpr std::string_view kChrome = "com.google.Chrome";
constexpr std::string_view kChromium = "com.google.Chrome.chromium";
constexpr std::string_view kBrave = "com.google.Chrome.brave";
constexpr std::string_view kVivaldi = "com.google.Chrome.vivaldi";
constexpr std::string_view kEdge = "com.microsoft.edgemac";
constexpr std::string_view kFirefox = "org.mozilla.firefox";

using E = IdentityEvidence;

// Where each row comes from (M: measured on Debian 12 with PulseAudio 16.1 and
// PipeWire 0.3.65; S: the application's or the server's source; C: captures
// of `pactl list` and server configurations published by users):
// - Flatpak ids: the Flathub manifests (us.zoom.Zoom, com.slack.Slack,
//   com.microsoft.Edge, com.microsoft.Teams, com.github.IsmaelMartinez.
//   teams_for_linux, org.chromium.Chromium, com.brave.Browser,
//   com.vivaldi.Vivaldi); ids that already match the catalogue
//   (com.google.Chrome, org.mozilla.firefox) pass through unmapped.
// - Snap names: zoom-client, slack, teams-for-linux, chromium, brave, firefox
//   (the Snap Store's package names).
// - Names: Zoom's voice engine client "ZOOM VoiceEngine" (C, several);
//   Chrome's "Google Chrome" and "Google Chrome input" (S: media/audio/pulse
//   with Chrome branding; C); Edge's "Microsoft Edge input" (C: session
//   manager rules); Firefox's brand name "Firefox" (M, S).
// - Binaries: zoom (C), chrome (S, C), msedge (C), firefox / firefox-esr /
//   firefox-bin (M, C), slack (C, Flathub's launcher), teams /
//   teams-insiders / teams-for-linux (PipeWire's own quirk rules),
//   CiscoCollabHost (Webex's Linux build), chromium / chromium-browser (M, C),
//   brave (C), vivaldi-bin (C).
// Names that many unrelated programs share are deliberately absent:
// "Chromium" and "Chromium input" (every Electron application and Qt
// WebEngine program), "WEBRTC VoiceEngine" (any program embedding WebRTC),
// "Skype" (classic Teams and Skype alike), and the binary "electron".
const std::vector<IdentityRow> kTable = {
    {E::kPortalAppID, "com.slack.Slack", kSlack},
    {E::kPortalAppID, "com.microsoft.Edge", kEdge},
    {E::kPortalAppID, "com.microsoft.Teams", kTeams},
    {E::kPortalAppID, "com.github.IsmaelMartinez.teams_for_linux", kTeams},
    {E::kPortalAppID, "org.chromium.Chromium", kChromium},
    {E::kPortalAppID, "com.brave.Browser", kBrave},
    {E::kPortalAppID, "com.vivaldi.Vivaldi", kVivaldi},

    {E::kSnapID, "zoom-client", kZoom},
    {E::kSnapID, "slack", kSlack},
    {E::kSnapID, "teams-for-linux", kTeams},
    {E::kSnapID, "chromium", kChromium},
    {E::kSnapID, "brave", kBrave},
    {E::kSnapID, "firefox", kFirefox},

    {E::kNameExact, "ZOOM VoiceEngine", kZoom},
    {E::kNamePrefix, "Google Chrome", kChrome},
    {E::kNamePrefix, "Microsoft Edge", kEdge},
    {E::kNameExact, "Firefox", kFirefox},

    {E::kBinary, "zoom", kZoom},
    {E::kBinary, "chrome", kChrome},
    {E::kBinary, "msedge", kEdge},
    {E::kBinary, "firefox", kFirefox},
    {E::kBinary, "slack", kSlack},
    {E::kBinary, "teams", kTeams},
    {E::kBinary, "teams-insiders", kTeams},
    {E::kBinary, "teams-for-linux", kTeams},
    {E::kBinary, "CiscoCollabHost", kWebex},
    {E::kBinary, "chromium", kChromium},
    {E::kBinary, "brave", kBrave},
    {E::kBinary, "vivaldi", kVivaldi},
};

constexpr std::array<IdentityEvidence, 5> kRanks{E::kPortalAppID, E::kSnapID, E::kNameExact,
                                                 E::kNamePrefix, E::kBinary};

bool rowMatches(const IdentityRow& row, const PulseIdentity& identity, std::string_view binary) {
  switch (row.evidence) {
    case E::kPortalAppID: return identity.portalAppID == row.value;
    case E::kSnapID: return identity.snapID == row.value;
    case E::kNameExact: return identity.applicationName == row.value;
    case E::kNamePrefix: return std::string_view(identity.applicationName).starts_with(row.value);
    case E::kBinary: return binary == row.value;
  }
  return false;
}

}  // namespace

const std::vector<IdentityRow>& linuxIdentityTable() { return kTable; }

std::string normalisedBinary(std::string_view binary) {
  if (const auto slash = binary.rfind('/'); slash != std::string_view::npos) {
    binary.remove_prefix(slash + 1);
  }
  // NixOS runs ".firefox-wrapped" behind a wrapper script named firefox.
  constexpr std::string_view kWrapped = "-wrapped";
  if (binary.size() > kWrapped.size() + 1 && binary.front() == '.' && binary.ends_with(kWrapped)) {
    binary = binary.substr(1, binary.size() - 1 - kWrapped.size());
  }
  for (std::string_view suffix : {"-bin", "-esr", "-browser", "-stable"}) {
    if (binary.size() > suffix.size() && binary.ends_with(suffix)) {
      binary.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(binary);
}

std::optional<std::string> bundleIDFromIdentities(const std::vector<const PulseIdentity*>& said) {
  for (const PulseIdentity* identity : said) {
    if (!identity->applicationID.empty()) return identity->applicationID;
  }
  std::vector<std::string> binaries;
  binaries.reserve(said.size());
  for (const PulseIdentity* identity : said) {
    binaries.push_back(normalisedBinary(identity->processBinary));
  }
  for (IdentityEvidence rank : kRanks) {
    for (std::size_t i = 0; i < said.size(); ++i) {
      for (const IdentityRow& row : kTable) {
        if (row.evidence == rank && rowMatches(row, *said[i], binaries[i])) {
          return std::string(row.bundleID);
        }
      }
    }
    // A Flatpak id is the application's own: one the table does not know
    // still names it better than anything weaker.
    if (rank == E::kPortalAppID) {
      for (const PulseIdentity* identity : said) {
        if (!identity->portalAppID.empty()) return identity->portalAppID;
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvela
