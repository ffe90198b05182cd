/*
 * Checks how platformFor turns a bundle id and a process id into a meeting platform. Ordinary ids
 * are decided by a prefix of the bundle id alone, while the helper ids of Edge's framework and
 * WebKit depend on where the process's executable lies. The tests therefore pass different
 * look-ups: one that counts its calls, one that returns a preset path, and finally the default
 * one, against real child processes started from folders with the names in question.
 */
#include "meetings/catalogue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the same environment as the test.
extern char** environ;

namespace corvela {
namespace {

struct PrefixCase {
  const char* bundle;
  const char* family;  // nullptr: no platform
  const char* prefix;  // the row that matched
};

// Each row pins one edge of the prefix rule. "us.zoom." matches but "us.zoom" does not, because
// the row's final dot is part of the prefix; "xus.zoom.xos" shows that the match is anchored at
// the start, and "com.google.chrome" that case counts.
TEST(PlatformFor, MatchesCatalogueRowsByCaseSensitivePrefix) {
  const PrefixCase cases[] = {
      {"us.zoom.xos", "zoom", "us.zoom."},
      {"us.zoom.", "zoom", "us.zoom."},
      {"us.zoom", nullptr, nullptr},
      {"com.microsoft.teams", "teams", "com.microsoft.teams"},
      {"com.microsoft.teams2", "teams", "com.microsoft.teams"},
      {"Cisco-Systems.Spark", "webex", "Cisco-Systems.Spark"},
      {"com.cisco.webexmeetingsapp", "webex", "com.cisco.webexmeetingsapp"},
      {"com.tinyspeck.slackmacgap", "slack", "com.tinyspeck.slackmacgap"},
      {"com.apple.FaceTime", "facetime", "com.apple.FaceTime"},
      {"com.google.Chrome.helper", "chrome", "com.google.Chrome"},
      {"com.google.chrome", nullptr, nullptr},
      {"com.apple.Safari", "safari", "com.apple.Safari"},
      {"com.microsoft.edgemac", "edge", "com.microsoft.edgemac"},
      {"com.microsoft.edgemac.helper", "edge", "com.microsoft.edgemac"},
      {"company.thebrowser.Browser", "arc", "company.thebrowser.Browser"},
      {"org.mozilla.firefox", "firefox", "org.mozilla.firefox"},
      {"org.mozilla.firefo", nullptr, nullptr},
      {"xus.zoom.xos", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // Static, so that the lambda can change it without a capture.
  static int lookups = 0;
  const ExecutablePathLookup countingLookup = [](std::int32_t) {
    ++lookups;
    // A path inside a Teams bundle, the one kind of path that turns a helper into a match.
    return std::string("/Applications/Microsoft Teams.app/Contents/MacOS/x");
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::optional<Platform> platform = platformFor(c.bundle, 42, countingLookup);
    // Rows without a family end here, so the comparisons below never read an empty optional or a
    // null string.
    if (c.family == nullptr) {
      EXPECT_FALSE(platform.has_value());
      continue;
    }
    ASSERT_TRUE(platform.has_value());
    EXPECT_EQ(platform->family, c.family);
    EXPECT_EQ(platform->prefix, c.prefix);
  }
  EXPECT_EQ(lookups, 0) << "only helper processes need their executable path";
}

TEST(PlatformFor, EachFamilyHasItsDisplayNameAndBrowserFlag) {
  // Written out from the documented catalogue, not read from the code's table.
  struct NameCase {
    const char* bundle;
    const char* family;
    const char* name;
    bool isBrowser;
  };
  const NameCase cases[] = {
      {"us.zoom.xos", "zoom", "Zoom", false},
      {"com.microsoft.teams2", "teams", "Microsoft Teams", false},
      {"Cisco-Systems.Spark", "webex", "Webex", false},
      {"com.cisco.webexmeetingsapp", "webex", "Webex", false},
      {"com.tinyspeck.slackmacgap", "slack", "Slack", false},
      {"com.apple.FaceTime", "facetime", "FaceTime", false},
      {"com.google.Chrome", "chrome", "Chrome", true},
      {"com.apple.Safari", "safari", "Safari", true},
      {"com.microsoft.edgemac", "edge", "Edge", true},
      {"company.thebrowser.Browser", "arc", "Arc", true},
      {"org.mozilla.firefox", "firefox", "Firefox", true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.bundle);
    // The look-up is left at its default. Ids of this kind are settled by their prefix, so the pid
    // can be any number.
    const std::optional<Platform> platform = platformFor(c.bundle, 1);
    ASSERT_TRUE(platform.has_value());
    EXPECT_EQ(platform->family, c.family);
    EXPECT_EQ(platform->name, c.name);
    EXPECT_EQ(platform->isBrowser, c.isBrowser);
  }
}

// Shared between the test and fakeLookup, which is a plain function and cannot capture: the test
// sets the path before each call and afterwards reads which pid was asked for.
std::string fakePath;
std::int32_t lookedUpPid = -1;
std::string fakeLookup(std::int32_t pid) {
  lookedUpPid = pid;
  return fakePath;
}

// The folder must appear as a whole path component with a slash on both sides.
// "/Applications/Microsoft Teams.app" lacks the closing slash, "Microsoft Teams.app/x" the opening
// one, and "Teams.apps" goes on past the name, so none of them match.
TEST(PlatformFor, HelperProcessesAreMatchedByTheirExecutablePath) {
  struct HelperCase {
    const char* bundle;
    const char* path;
    bool isTeams;
  };
  const HelperCase cases[] = {
      {"com.microsoft.edgemac.framework", "/Applications/Microsoft Teams.app/Contents/Helpers/x", true},
      {"com.microsoft.edgemac.framework.AlertNotificationService",
       "/Applications/Microsoft Teams.app/x", true},
      {"com.apple.WebKit.GPU", "/Applications/Microsoft Teams.app/Contents/x", true},
      {"com.apple.WebKit.GPU", "/Users/me/Microsoft Teams.app/", true},
      // Outside a Teams bundle, unreadable, or the name without its slashes or in another case:
      // never Edge or Safari either.
      {"com.microsoft.edgemac.framework", "/Applications/Microsoft Edge.app/Contents/x", false},
      {"com.apple.WebKit.GPU", "/System/Library/Frameworks/WebKit.framework/x", false},
      {"com.microsoft.edgemac.framework", "", false},
      {"com.apple.WebKit.GPU", "", false},
      {"com.apple.WebKit.GPU", "/Applications/microsoft teams.app/x", false},
      {"com.apple.WebKit.GPU", "/Applications/Microsoft Teams.app", false},
      {"com.apple.WebKit.GPU", "Microsoft Teams.app/x", false},
      {"com.apple.WebKit.GPU", "/Applications/Microsoft Teams.apps/x", false},
  };
  for (const HelperCase& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " at " + c.path);
    fakePath = c.path;
    // Reset for each case; otherwise the 4321 left by the case before would satisfy the check even
    // if no look-up took place.
    lookedUpPid = -1;
    const std::optional<Platform> platform = platformFor(c.bundle, 4321, fakeLookup);
    // Holds for refused helpers too: the answer must come from the path of the very process that
    // was passed in, not from the bundle id alone.
    EXPECT_EQ(lookedUpPid, 4321);
    if (!c.isTeams) {
      EXPECT_FALSE(platform.has_value());
      continue;
    }
    ASSERT_TRUE(platform.has_value());
    EXPECT_EQ(platform->family, "teams");
    EXPECT_EQ(platform->prefix, "com.microsoft.teams") << "the Teams row, not the helper's id";
    EXPECT_EQ(platform->name, "Microsoft Teams");
    EXPECT_FALSE(platform->isBrowser);
  }
}

// A real process whose executable lies in a folder named "Microsoft Teams.app"
// (or elsewhere), found through the platform's own path look-up.
class RunningHelper {
 public:
  explicit RunningHelper(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    executable_ = folder / "helper";
    // The copy gives the process an executable path inside the chosen folder. Overwriting lets the
    // test run again over a folder left from before.
    std::filesystem::copy_file("/bin/sleep", executable_,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string path = executable_.string();
    // A writable array because argv takes char*, not const char*. The argument also bounds the
    // child's life to 30 seconds if the destructor never runs.
    char seconds[] = "30";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is
    // set back to 0, the value that the destructor and the test read as "not started".
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  // The guard matters because kill with pid 0 would signal the test's own process group. Waiting
  // after the kill reaps the child, so no zombie remains.
  ~RunningHelper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path executable_;
  pid_t pid_ = 0;
};

TEST(PlatformFor, RealHelperProcessInsideATeamsBundleIsTeams) {
  // The test's own pid in the folder name keeps runs at the same time apart.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("platform-for-" + std::to_string(::getpid()));
  {
    // Both helpers live in an inner scope, so they are killed and reaped before their folders are
    // removed at the end.
    RunningHelper inside(root / "Microsoft Teams.app" / "Contents" / "MacOS");
    RunningHelper outside(root / "Microsoft Edge.app" / "Contents" / "MacOS");
    ASSERT_GT(inside.pid(), 0);
    ASSERT_GT(outside.pid(), 0);

    const std::optional<Platform> teams = platformFor("com.apple.WebKit.GPU", inside.pid());
    ASSERT_TRUE(teams.has_value());
    EXPECT_EQ(teams->family, "teams");
    // The same process serves for both helper ids: the path decides, whichever of the two ids is
    // reported.
    EXPECT_TRUE(platformFor("com.microsoft.edgemac.framework", inside.pid()).has_value());

    EXPECT_FALSE(platformFor("com.apple.WebKit.GPU", outside.pid()).has_value());
    EXPECT_FALSE(platformFor("com.microsoft.edgemac.framework", outside.pid()).has_value());
  }
  // A process that has ended has no readable path.
  EXPECT_FALSE(platformFor("com.apple.WebKit.GPU", 0).has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvela
