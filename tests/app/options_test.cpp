#include "app/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvela {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;  // after the program path
  ToolMode mode;
  bool probe;
  bool browsers;
  std::set<std::string> ignored;
  std::set<std::int32_t> excluded;
  std::string banner;
};

TEST(CommandLine, SelectsTheModeAndParsesTheWatchOptions) {
  const auto capture = ToolMode::capture;
  const auto watch = ToolMode::watchMeetings;
  const std::string none = "info: meeting detection running (browsers=false, ignored=)\n";
  const CommandLineCase cases[] = {
      {{}, capture, false, false, {}, {}, none},
      {{"--probe"}, capture, true, false, {}, {}, none},
      {{"--browsers", "--ignore", "zoom"}, capture, false, true, {"zoom"}, {}, ""},
      {{"--probe", "--watch-meetings"}, watch, true, false, {}, {}, none},
      {{"--watch-meetings", "--probe"}, watch, true, false, {}, {}, none},
      {{"--Watch-Meetings"}, capture, false, false, {}, {}, none},
      {{"--watch-meetings=1"}, capture, false, false, {}, {}, none},
      {{"--watch-meetings", "--browsers", "--browsers"}, watch, false, true, {}, {},
       "info: meeting detection running (browsers=true, ignored=)\n"},
      {{"--browsers", "--ignore", "zoom,teams,zoom", "--watch-meetings"}, watch, false, true,
       {"teams", "zoom"}, {}, "info: meeting detection running (browsers=true, ignored=teams,zoom)\n"},
      {{"--watch-meetings", "--ignore"}, watch, false, false, {}, {}, none},
      {{"--watch-meetings", "--ignore", "zoom, teams"}, watch, false, false, {"zoom", " teams"}, {},
       "info: meeting detection running (browsers=false, ignored= teams,zoom)\n"},
      {{"--watch-meetings", "--ignore", "slack", "--ignore", "zoom"}, watch, false, false, {"slack"},
       {}, "info: meeting detection running (browsers=false, ignored=slack)\n"},
      {{"--watch-meetings", "--ignore", ",a,,b,"}, watch, false, false, {"a", "b"}, {},
       "info: meeting detection running (browsers=false, ignored=a,b)\n"},
      {{"--watch-meetings", "--ignore", ","}, watch, false, false, {}, {}, none},
      {{"--watch-meetings", "--ignore", ""}, watch, false, false, {}, {}, none},
      {{"--watch-meetings", "--ignore", "Zoom,zoom"}, watch, false, false, {"Zoom", "zoom"}, {},
       "info: meeting detection running (browsers=false, ignored=Zoom,zoom)\n"},
      {{"--watch-meetings", "--ignore", "--browsers"}, watch, false, true, {"--browsers"}, {},
       "info: meeting detection running (browsers=true, ignored=--browsers)\n"},
      {{"--watch-meetings", "--exclude-pid", "12,,abc,+34,-5,99999999999"}, watch, false, false, {},
       {12, 34, -5}, none},
      {{"--watch-meetings", "--exclude-pid", "--browsers"}, watch, false, true, {}, {},
       "info: meeting detection running (browsers=true, ignored=)\n"},
      {{"--watch-meetings", "--exclude-pid", "1", "--exclude-pid", "2"}, watch, false, false, {},
       {1}, none},
      {{"--watch-meetings", "--exclude-pid"}, watch, false, false, {}, {}, none},
      {{"--watch-meetings", "--exclude-pid", "--ignore", "zoom"}, watch, false, false, {"zoom"}, {},
       "info: meeting detection running (browsers=false, ignored=zoom)\n"},
      {{"--watch-meetings", "--ignore", "--exclude-pid", "7"}, watch, false, false,
       {"--exclude-pid"}, {7}, "info: meeting detection running (browsers=false, ignored=--exclude-pid)\n"},
      {{"--watch-meetings", "--ignore=zoom", "stray", "-b"}, watch, false, false, {}, {}, none},
  };
  for (const CommandLineCase& c : cases) {
    std::vector<std::string> args{"/usr/local/bin/CorvelaAudioHelper"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(selectMode(args), c.mode);
    EXPECT_EQ(hasFlag(args, "--probe"), c.probe);
    const WatchOptions options = parseWatchOptions(args);
    EXPECT_EQ(options.browsersEnabled, c.browsers);
    EXPECT_EQ(options.ignoredFamilies, c.ignored);
    EXPECT_EQ(options.excludedPids, c.excluded);
    if (c.mode == watch) {
      EXPECT_EQ(bannerLine(options), c.banner);
    }
  }
}

TEST(CommandLine, OptionsAreLookedForInEveryArgumentIncludingTheProgramPath) {
  EXPECT_EQ(selectMode({"--watch-meetings"}), ToolMode::watchMeetings);
  EXPECT_EQ(parseWatchOptions({"--ignore", "zoom"}).ignoredFamilies, std::set<std::string>{"zoom"});
}

TEST(ParsePid, AcceptsSignedDecimal32BitValuesOnly) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+34", 34},
      {"-5", -5},
      {"-0", 0},
      {"0000000000012", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePid(c.text), c.pid);
  }
}

}  // namespace
}  // namespace corvela
