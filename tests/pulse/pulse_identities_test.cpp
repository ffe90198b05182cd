// The identities of real Linux applications, as their clients and streams
// show them to PulseAudio and PipeWire: one fixture per application (the
// properties measured or published for it), the collisions between them, and
// every row of the table on its own.
#include "audio/pulse/pulse_identities.h"

#include <gtest/gtest.h>

#include <set>

namespace corvela {
namespace {

// Name and binary come first because nearly every fixture gives them; the rest default to empty,
// which stands for evidence that a client did not show. The argument order is therefore not the
// member order of PulseIdentity.
PulseIdentity said(std::string name, std::string binary, std::string portal = "",
                   std::string snap = "", std::string appID = "") {
  // The braces fill the members by position, with application.id first although it is the last
  // argument. All five are strings, so swapping two of them would still compile and would quietly
  // test the wrong evidence.
  return {std::move(appID), std::move(name), std::move(binary), std::move(portal), std::move(snap)};
}

// Hands the identities over as pointers, in the order given, which lets the collision cases put
// the stronger evidence on a later client. An empty list is passed on as an empty list.
std::optional<std::string> bundleOf(const std::vector<PulseIdentity>& identities) {
  std::vector<const PulseIdentity*> pointers;
  // The loop variable has to be a reference: a copy would end with each round and leave its
  // pointer dangling. The pointers lead into the caller's vector, which outlives the call.
  for (const PulseIdentity& identity : identities) pointers.push_back(&identity);
  return bundleIDFromIdentities(pointers);
}

// Runs whole sets of clients and streams through the lookup, so a fixture may hold several kinds
// of evidence at once, as a Flatpak does with its id, name and binary.
TEST(LinuxIdentities, EachApplicationAsTheServerShowsIt) {
  struct Fixture {
    const char* application;
    std::vector<PulseIdentity> clientsAndStreams;
    // No value means that the lookup must give no answer, which is different from an answer that
    // is an empty string.
    std::optional<std::string> bundle;
  };
  // A Flatpak id without a row comes back as it is: com.example.Chat stays itself, and so does
  // us.zoom.Zoom, while the deb's name maps to us.zoom.xos. A name without a row leaves the binary
  // to decide: "Skype" is shown by both Teams classic and Skype, and only the binary "teams" has a
  // row. "Chrome input" does not begin with "Google Chrome", so there the binary chromium answers.
  const std::vector<Fixture> fixtures = {
      // Meeting applications.
      {"Zoom deb", {said("ZOOM VoiceEngine", "zoom")}, "us.zoom.xos"},
      {"Zoom Flatpak on PipeWire",
       {said("ZOOM VoiceEngine", "zoom", "us.zoom.Zoom")}, "us.zoom.Zoom"},
      {"Zoom snap on Ubuntu's PipeWire",
       {said("ZOOM VoiceEngine", "zoom", "", "zoom-client")}, "us.zoom.xos"},
      {"Zoom on NixOS", {said("ZOOM VoiceEngine", "/nix/store/x/bin/.zoom-wrapped")}, "us.zoom.xos"},
      {"Teams classic", {said("Skype", "teams")}, "com.microsoft.teams"},
      {"Teams Insiders", {said("Skype", "teams-insiders")}, "com.microsoft.teams"},
      {"teams-for-linux", {said("Chromium input", "teams-for-linux"), said("Chromium", "teams-for-linux")},
       "com.microsoft.teams"},
      {"teams-for-linux Flatpak",
       {said("Chromium", "teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux")},
       "com.microsoft.teams"},
      {"Teams in Edge", {said("Microsoft Edge input", "msedge")}, "com.microsoft.edgemac"},
      {"Webex", {said("", "/opt/Webex/bin/CiscoCollabHost")}, "Cisco-Systems.Spark"},
      {"Slack deb", {said("Chromium input", "slack"), said("Chromium", "slack")},
       "com.tinyspeck.slackmacgap"},
      {"Slack Flatpak", {said("Chromium", "slack", "com.slack.Slack")}, "com.tinyspeck.slackmacgap"},
      {"Slack snap", {said("Chromium", "slack", "", "slack")}, "com.tinyspeck.slackmacgap"},
      // Browsers.
      {"Google Chrome", {said("Google Chrome input", "chrome"), said("Google Chrome", "chrome")},
       "com.google.Chrome"},
      {"Google Chrome Flatpak", {said("Google Chrome", "chrome", "com.google.Chrome")},
       "com.google.Chrome"},
      {"Chromium (Debian)", {said("Chromium input", "chromium"), said("Chromium", "chromium")},
       "com.google.Chrome.chromium"},
      {"Chromium (Fedora)", {said("Chromium", "/usr/lib64/chromium-browser/chromium-browser")},
       "com.google.Chrome.chromium"},
      {"Chromium of 2019", {said("Chrome input", "chromium")}, "com.google.Chrome.chromium"},
      {"Chromium Flatpak", {said("Chromium", "chromium", "org.chromium.Chromium")},
       "com.google.Chrome.chromium"},
      {"Brave", {said("Brave", "brave")}, "com.google.Chrome.brave"},
      {"Vivaldi", {said("Vivaldi input", "vivaldi-bin")}, "com.google.Chrome.vivaldi"},
      {"Microsoft Edge", {said("Microsoft Edge", "msedge")}, "com.microsoft.edgemac"},
      {"Microsoft Edge Flatpak", {said("Microsoft Edge", "msedge", "com.microsoft.Edge")},
       "com.microsoft.edgemac"},
      {"Firefox ESR (Debian)", {said("Firefox", "firefox-esr")}, "org.mozilla.firefox"},
      {"Firefox tarball", {said("Firefox", "firefox-bin")}, "org.mozilla.firefox"},
      {"Firefox Flatpak", {said("Firefox", "firefox-bin", "org.mozilla.firefox")},
       "org.mozilla.firefox"},
      {"Firefox Nightly", {said("Nightly", "firefox")}, "org.mozilla.firefox"},
      // Programs that must not be taken for any of them.
      {"Discord voice", {said("WEBRTC VoiceEngine", "Discord")}, std::nullopt},
      {"Discord other sound", {said("Chromium", "Discord")}, std::nullopt},
      {"an app on the system Electron", {said("Chromium", "electron")}, std::nullopt},
      {"Vesktop", {said("Chromium input", "vesktop")}, std::nullopt},
      {"a Qt WebEngine browser", {said("Chromium", "qutebrowser")}, std::nullopt},
      {"Skype", {said("Skype", "skypeforlinux")}, std::nullopt},
      {"LibreWolf", {said("LibreWolf", "librewolf")}, std::nullopt},
      {"an unknown Flatpak", {said("Chromium", "app", "com.example.Chat")}, "com.example.Chat"},
      {"nothing at all", {said("", "")}, std::nullopt},
      {"no clients", {}, std::nullopt},
  };
  for (const Fixture& fixture : fixtures) {
    // An expectation rather than an assertion, so one failing fixture does not hide those after
    // it; the label tells which one failed.
    EXPECT_EQ(bundleOf(fixture.clientsAndStreams), fixture.bundle) << fixture.application;
  }
}

// When two kinds of evidence disagree, the more trustworthy one wins,
// whichever client or stream carries it.
TEST(LinuxIdentities, TheStrongerEvidenceWinsWhenTheyCollide) {
  struct Collision {
    const char* name;
    std::vector<PulseIdentity> clientsAndStreams;
    std::optional<std::string> bundle;
  };
  // Together these cases fix the order application.id, Flatpak id, snap name, client name, binary.
  // The kind of evidence counts before the position in the list: with the binary slack on the
  // first client and "ZOOM VoiceEngine" on the second, the answer is us.zoom.xos.
  const std::vector<Collision> collisions = {
      {"application.id over everything",
       {said("ZOOM VoiceEngine", "zoom", "com.slack.Slack", "", "org.example.Own")}, "org.example.Own"},
      {"application.id on a stream over a client's name",
       {said("ZOOM VoiceEngine", "zoom"), said("", "", "", "", "tech.corvela.desktop")},
       "tech.corvela.desktop"},
      {"Flatpak id over name and binary", {said("Google Chrome", "zoom", "com.slack.Slack")},
       "com.tinyspeck.slackmacgap"},
      {"an unknown Flatpak id over a known binary", {said("", "zoom", "com.example.Zoomish")},
       "com.example.Zoomish"},
      {"Flatpak id over snap name", {said("", "", "com.microsoft.Edge", "firefox")},
       "com.microsoft.edgemac"},
      {"snap name over name", {said("Firefox", "", "", "slack")}, "com.tinyspeck.slackmacgap"},
      {"a name on a later client over a binary on the first",
       {said("Chromium", "slack"), said("ZOOM VoiceEngine", "")}, "us.zoom.xos"},
      {"Chrome's name over a Chromium binary", {said("Google Chrome input", "chromium")},
       "com.google.Chrome"},
      {"a snap Chromium that runs the binary chrome", {said("Chromium", "chrome")},
       "com.google.Chrome"},
      {"Edge's name over the binary chrome", {said("Microsoft Edge", "chrome")},
       "com.microsoft.edgemac"},
      {"the generic WebRTC name leaves the binary to decide", {said("WEBRTC VoiceEngine", "zoom")},
       "us.zoom.xos"},
      {"Firefox's name is exact", {said("Firefox Private Browsing helper", "")}, std::nullopt},
      {"names and binaries compare case by case", {said("zoom voiceengine", "Zoom")}, std::nullopt},
  };
  for (const Collision& c : collisions) {
    EXPECT_EQ(bundleOf(c.clientsAndStreams), c.bundle) << c.name;
  }
}

// Each piece of evidence alone, with the identifier written out rather than
// read back from the table; the table has no row these do not cover.
TEST(LinuxIdentities, EveryRowOfTheTableNamesItsApplicationOnItsOwn) {
  using E = IdentityEvidence;
  struct Row {
    E evidence;
    std::string value;
    std::string bundle;
  };
  // There are no rows for application.id, which is returned untranslated; the collisions above
  // cover it.
  const std::vector<Row> rows = {
      {E::kPortalAppID, "com.slack.Slack", "com.tinyspeck.slackmacgap"},
      {E::kPortalAppID, "com.microsoft.Edge", "com.microsoft.edgemac"},
      {E::kPortalAppID, "com.microsoft.Teams", "com.microsoft.teams"},
      {E::kPortalAppID, "com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"},
      {E::kPortalAppID, "org.chromium.Chromium", "com.google.Chrome.chromium"},
      {E::kPortalAppID, "com.brave.Browser", "com.google.Chrome.brave"},
      {E::kPortalAppID, "com.vivaldi.Vivaldi", "com.google.Chrome.vivaldi"},
      {E::kSnapID, "zoom-client", "us.zoom.xos"},
      {E::kSnapID, "slack", "com.tinyspeck.slackmacgap"},
      {E::kSnapID, "teams-for-linux", "com.microsoft.teams"},
      {E::kSnapID, "chromium", "com.google.Chrome.chromium"},
      {E::kSnapID, "brave", "com.google.Chrome.brave"},
      {E::kSnapID, "firefox", "org.mozilla.firefox"},
      {E::kNameExact, "ZOOM VoiceEngine", "us.zoom.xos"},
      {E::kNamePrefix, "Google Chrome", "com.google.Chrome"},
      {E::kNamePrefix, "Microsoft Edge", "com.microsoft.edgemac"},
      {E::kNameExact, "Firefox", "org.mozilla.firefox"},
      {E::kBinary, "zoom", "us.zoom.xos"},
      {E::kBinary, "chrome", "com.google.Chrome"},
      {E::kBinary, "msedge", "com.microsoft.edgemac"},
      {E::kBinary, "firefox", "org.mozilla.firefox"},
      {E::kBinary, "slack", "com.tinyspeck.slackmacgap"},
      {E::kBinary, "teams", "com.microsoft.teams"},
      {E::kBinary, "teams-insiders", "com.microsoft.teams"},
      {E::kBinary, "teams-for-linux", "com.microsoft.teams"},
      {E::kBinary, "CiscoCollabHost", "Cisco-Systems.Spark"},
      {E::kBinary, "chromium", "com.google.Chrome.chromium"},
      {E::kBinary, "brave", "com.google.Chrome.brave"},
      {E::kBinary, "vivaldi", "com.google.Chrome.vivaldi"},
  };
  // Keyed by kind as well as value, because the same word can be evidence of two kinds: "slack" is
  // both a snap name and a binary.
  std::set<std::pair<int, std::string>> expected;
  for (const Row& row : rows) {
    // A fresh identity for each row keeps all other evidence empty, so nothing but this row can
    // produce the answer.
    PulseIdentity identity;
    // A new kind of evidence needs its own case here; without one the identity would stay empty
    // and its row could not find its bundle.
    switch (row.evidence) {
      case E::kPortalAppID: identity.portalAppID = row.value; break;
      case E::kSnapID: identity.snapID = row.value; break;
      case E::kNameExact: identity.applicationName = row.value; break;
      // The suffix makes the value a true prefix: "Google Chrome input" would not match if the
      // table compared whole names.
      case E::kNamePrefix: identity.applicationName = row.value + " input"; break;
      // The added directory shows that the path is dropped before the comparison:
      // "/usr/bin/msedge" must match the row "msedge".
      case E::kBinary: identity.processBinary = "/usr/bin/" + row.value; break;
    }
    EXPECT_EQ(bundleIDFromIdentities({&identity}), row.bundle) << row.value;
    // The insertion reports false when the same kind and value were already there, which catches a
    // row written twice above.
    EXPECT_TRUE(expected.emplace(int(row.evidence), row.value).second) << "twice: " << row.value;
  }
  std::set<std::pair<int, std::string>> inTable;
  for (const IdentityRow& row : linuxIdentityTable()) {
    inTable.emplace(int(row.evidence), std::string(row.value));
  }
  // Equality of the sets checks both directions, whatever the order of the table. Only kind and
  // value are compared here; the bundles were checked in the loop.
  EXPECT_EQ(inTable, expected) << "a row of the table without its fixture here, or the reverse";
}

TEST(LinuxIdentities, BinariesLoseWhatPackagersAdd) {
  // The directory goes first, then the wrapper's leading dot and "-wrapped", then a suffix:
  // ".firefox-bin-wrapped" becomes "firefox-bin" and then "firefox". Nothing is stripped when no
  // name would remain, so "-bin" and ".-wrapped" stay whole, but a path ending in a slash gives an
  // empty name. A hyphen alone is no reason to cut, or "teams-for-linux" would lose its row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zoom", "zoom"},
      {"/opt/zoom/zoom", "zoom"},
      {"firefox-esr", "firefox"},
      {"firefox-bin", "firefox"},
      {"/usr/lib/chromium-browser/chromium-browser", "chromium"},
      {"vivaldi-bin", "vivaldi"},
      {".Discord-wrapped", "Discord"},
      {"/nix/store/abc/bin/.firefox-wrapped", "firefox"},
      {".firefox-bin-wrapped", "firefox"},
      {"teams-for-linux", "teams-for-linux"},
      {"teams-insiders", "teams-insiders"},
      {"-bin", "-bin"},
      {".-wrapped", ".-wrapped"},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& [binary, expected] : cases) {
    EXPECT_EQ(normalisedBinary(binary), expected) << binary;
  }
}

}  // namespace
}  // namespace corvela
