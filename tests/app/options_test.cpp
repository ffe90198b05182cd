/*
 * Checks the command-line functions by calling them directly on argument vectors, without starting
 * a process. Most tests are tables: a loop builds the arguments of a row, runs the parser and
 * compares the result, with a trace or message that identifies the failing row. Two policies are
 * kept apart. Watch options are lenient, so malformed or missing values are dropped and the mode
 * still starts, while capture options are strict, and the first occurrence of a bad one yields no
 * request and one exact error line. In both, the first occurrence of a valued option is the one
 * that counts.
 */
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
  // A sorted set, so duplicates vanish and the banner order does not follow the command line:
  // "zoom,teams,zoom" gives teams,zoom. Sorting is by byte, which puts " teams" before "zoom" and
  // "Zoom" before "zoom".
  std::set<std::string> ignored;
  // Excluded pids do not show in the banner, so this field is the one that proves they were
  // parsed.
  std::set<std::int32_t> excluded;
  // Compared in watch rows alone; in a capture row the text has no effect.
  std::string banner;
};

// Flags match by exact spelling and in any position, so "--Watch-Meetings" and
// "--watch-meetings=1" both leave the tool in capture mode, and --probe does not override
// --watch-meetings.
TEST(CommandLine, SelectsTheModeAndParsesTheWatchOptions) {
  const auto capture = ToolMode::capture;
  const auto watch = ToolMode::watchMeetings;
  const std::string none = "info: meeting detection running (browsers=false, ignored=)\n";
  // A valued option takes the next argument whatever it looks like, and that argument is still
  // examined as an option itself. So "--ignore --exclude-pid 7" ignores a family called
  // "--exclude-pid" and also excludes pid 7. Lists are split at commas without trimming, and empty
  // items are dropped. In "12,,abc,+34,-5,99999999999" the empty item, the word and the number
  // beyond 32 bits are skipped one by one, which leaves 12, 34 and -5.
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
    // The functions take the whole argument vector, so each row gets a program path in front, as
    // in a real start.
    std::vector<std::string> args{"/usr/local/bin/CorvelaAudioHelper"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The rows have no names, so the printed arguments are what tells a failing row from the
    // others.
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

// Index 0 is not skipped. A change that starts the search at index 1 would break these calls,
// which pass no program path.
TEST(CommandLine, OptionsAreLookedForInEveryArgumentIncludingTheProgramPath) {
  EXPECT_EQ(selectMode({"--watch-meetings"}), ToolMode::watchMeetings);
  EXPECT_EQ(parseWatchOptions({"--ignore", "zoom"}).ignoredFamilies, std::set<std::string>{"zoom"});
}

// The whole text must be at most one sign followed by ASCII digits. Spaces, a second sign, hex and
// exponents are refused, so a lenient library conversion that skips leading blanks or stops at the
// first bad character would not pass.
TEST(ParsePid, AcceptsSignedDecimal32BitValuesOnly) {
  struct Case {
    const char* text;
    // nullopt marks a refused text, which keeps it distinct from a valid "0".
    std::optional<std::int32_t> pid;
  };
  // The limit is on the value and not on the length: thirteen digits with leading zeros still give
  // 12. 2147483647 and -2147483648 are the last accepted values, and one step beyond either gives
  // nullopt instead of wrapping round.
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

namespace corvela {
namespace {

TEST(CaptureRequest, ValidValuesMakeTheRequestAndTheFirstOccurrenceWins) {
  std::string error;
  const std::optional<CaptureRequest> none = parseCaptureRequest({"tool"}, &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(isDefaultRequest(*none));

  // The repeated values 12345, 7 and x would each be refused as a first occurrence, so success
  // here shows that later occurrences are not even validated.
  const std::optional<CaptureRequest> all = parseCaptureRequest(
      {"tool", "--sample-rate", "16000", "--channels", "1", "--sample-format", "s16", "--block-ms",
       "100", "--sample-rate", "12345", "--channels", "7", "--block-ms", "x"},
      &error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(all->sampleRate, 16000.0);
  EXPECT_EQ(all->channels, 1u);
  EXPECT_EQ(all->encoding, SampleEncoding::s16);
  EXPECT_EQ(all->blockMs, 100u);

  // Together with 16000 above, this covers each rate that the error line offers.
  for (const char* rate : {"8000", "22050", "24000", "32000", "44100", "48000"}) {
    const std::optional<CaptureRequest> parsed =
        parseCaptureRequest({"tool", "--sample-rate", rate}, &error);
    ASSERT_TRUE(parsed) << rate;
    EXPECT_EQ(parsed->sampleRate, std::stod(rate));
  }
  // Both ends of the range are inclusive; the next test refuses 9 and 1001.
  for (const char* bound : {"10", "1000"}) {
    EXPECT_TRUE(parseCaptureRequest({"tool", "--block-ms", bound}, &error)) << bound;
  }
  const std::optional<CaptureRequest> f32 =
      parseCaptureRequest({"tool", "--sample-format", "f32", "--channels", "2"}, &error);
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->encoding, SampleEncoding::f32);
  EXPECT_EQ(f32->channels, 2u);
}

TEST(CaptureRequest, ABadValueGivesOneLineNamingTheOptionAndWhatItAllows) {
  // Starts with a space and ends with the newline, so it completes both the "is not supported" and
  // the "needs a value" form.
  const std::string rates = " (8000, 16000, 22050, 24000, 32000, 44100, 48000)\n";
  // Numbers must be written in their plain form: "08000", "+16000" and "16000.0" are refused
  // although they equal allowed rates. The refused value is echoed so that the message stays
  // readable on one line: a newline inside it becomes "?", and an empty value appears as a pair of
  // quotes. An option at the end of the arguments gets "needs a value" instead.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--sample-rate", "12345"}, "error: --sample-rate 12345 is not supported" + rates},
      {{"--sample-rate", "16k"}, "error: --sample-rate 16k is not supported" + rates},
      {{"--sample-rate", "+16000"}, "error: --sample-rate +16000 is not supported" + rates},
      {{"--sample-rate", "16000.0"}, "error: --sample-rate 16000.0 is not supported" + rates},
      {{"--sample-rate", "08000"}, "error: --sample-rate 08000 is not supported" + rates},
      {{"--block-ms", "0100"}, "error: --block-ms 0100 is not supported (10 to 1000)\n"},
      {{"--sample-format", "s16\nerror: x"},
       "error: --sample-format s16?error: x is not supported (f32, s16)\n"},
      {{"--sample-rate", "99999999999999999999"},
       "error: --sample-rate 99999999999999999999 is not supported" + rates},
      {{"--sample-rate", ""}, "error: --sample-rate \"\" is not supported" + rates},
      {{"--sample-rate"}, "error: --sample-rate needs a value" + rates},
      {{"--channels", "0"}, "error: --channels 0 is not supported (1, 2)\n"},
      {{"--channels", "3"}, "error: --channels 3 is not supported (1, 2)\n"},
      {{"--channels", "-1"}, "error: --channels -1 is not supported (1, 2)\n"},
      {{"--channels", "mono"}, "error: --channels mono is not supported (1, 2)\n"},
      {{"--sample-format", "S16"}, "error: --sample-format S16 is not supported (f32, s16)\n"},
      {{"--sample-format", "s24"}, "error: --sample-format s24 is not supported (f32, s16)\n"},
      {{"--sample-format", ""}, "error: --sample-format \"\" is not supported (f32, s16)\n"},
      {{"--sample-format"}, "error: --sample-format needs a value (f32, s16)\n"},
      {{"--block-ms", "9"}, "error: --block-ms 9 is not supported (10 to 1000)\n"},
      {{"--block-ms", "1001"}, "error: --block-ms 1001 is not supported (10 to 1000)\n"},
      {{"--block-ms", "0x64"}, "error: --block-ms 0x64 is not supported (10 to 1000)\n"},
      {{"--block-ms", " 100"}, "error: --block-ms  100 is not supported (10 to 1000)\n"},
      {{"--block-ms"}, "error: --block-ms needs a value (10 to 1000)\n"},
      // The option's first occurrence is the one that counts, bad or not;
      // an option as the value of another is a bad value.
      {{"--block-ms", "5", "--block-ms", "100"},
       "error: --block-ms 5 is not supported (10 to 1000)\n"},
      {{"--channels", "--block-ms", "100"},
       "error: --channels --block-ms is not supported (1, 2)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"tool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Fresh for each row, so a message left by an earlier row cannot satisfy the comparison.
    std::string error;
    EXPECT_FALSE(parseCaptureRequest(args, &error)) << c.line;
    EXPECT_EQ(error, c.line);
  }
}

}  // namespace
}  // namespace corvela
