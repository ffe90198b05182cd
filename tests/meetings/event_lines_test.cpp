/*
 * Pins the exact bytes of the event lines, from the escaping of a single string up to what reaches
 * standard output. jsonEscape is tested on its own first, then eventLine, which puts escaped names
 * and values into one JSON object with a newline, and then emit, whose output is caught by
 * redirecting the file descriptor. The timestamp text is checked separately under a zone that is
 * not UTC.
 */
#include "meetings/event_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace corvela {
namespace {

TEST(JsonEscape, EscapesAsTheLineFormatRequires) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The row of control bytes passes a length because a plain literal would end at its leading NUL.
  // The literals with "b", "c" and "d" are split because those letters are hex digits and would be
  // read as part of the escape before them.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\t\n\r", "\\t\\n\\r"},
      {"a\"\\", "a\\\"\\\\"},
      {std::string("\0\x01\x08\x0c\x1b\x1f", 6), "\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {"a/b", "a/b"},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xa7 \xe2\x80\x94", "caf\xc3\xa9 \xf0\x9f\x8e\xa7 \xe2\x80\x94"},
      {" ~", " ~"},
      // Line separators to Unicode-aware splitters; their neighbours stay raw.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d", "a\\u2028b\\u2029c\\u0085d"},
      {"\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86", "\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(jsonEscape(c.input), c.expected);
  }
}

TEST(JsonEscape, ReplacesEachInvalidUtf8SequenceWithOneReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string input;
    std::string expected;
  };
  // The number of replacements depends on how far a sequence was still valid. In "\xe2\x80" both
  // bytes could begin a character, so they share one; in "\xe0\x80\x80" the second byte may not
  // follow E0, so each of the three bytes is replaced on its own.
  const Case cases[] = {
      {"a\x80z", "a" + fffd + "z"},                      // stray continuation byte
      {"\xbf\xbf", fffd + fffd},                          // each stray byte on its own
      {"\xc0\xaf", fffd + fffd},                          // C0 never starts a sequence
      {"\xc3", fffd},                                     // truncated at the end
      {"\xc3(", fffd + "("},                              // cut short by ASCII
      {"\xe2\x80", fffd},                                 // truncated three-byte form: one
      {"\xe2\x80z", fffd + "z"},
      {"\xe0\x80\x80", fffd + fffd + fffd},               // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},               // surrogate
      {"\xf0\x9f\x8e", fffd},                             // truncated four-byte form: one
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},    // beyond U+10FFFF
      {"\xf5\xff", fffd + fffd},
      {"\xf0\x9f\x8e\xa7\xff\"", "\xf0\x9f\x8e\xa7" + fffd + "\\\""},
      {"\xef\xbf\xbd", fffd},                             // a real U+FFFD passes
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},           // U+10FFFF passes
  };
  for (const Case& c : cases) {
    // Printed in escaped form, since the inputs hold bytes that are not valid text.
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(jsonEscape(c.input), c.expected);
  }
}

TEST(EventLine, JoinsMembersInOrderWithoutBlanks) {
  EXPECT_EQ(eventLine({}), "{}\n");
  EXPECT_EQ(eventLine({{"event", "meeting-end"}, {"reason", "gap"}}),
            "{\"event\":\"meeting-end\",\"reason\":\"gap\"}\n");
  EXPECT_EQ(eventLine({{"", ""}}), "{\"\":\"\"}\n");
  // A repeated name is written twice: members are neither merged nor sorted.
  EXPECT_EQ(eventLine({{"k", "1"}, {"k", "2"}}), "{\"k\":\"1\",\"k\":\"2\"}\n");
  EXPECT_EQ(eventLine({{"a\"b", "x\ny"}}), "{\"a\\\"b\":\"x\\ny\"}\n");
  const std::string line = eventLine({{"v", "line\nbreak\r\x01"}});
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "only the terminating newline is raw";
}

// Runs body with standard output sent to a temporary file and returns what it wrote.
template <typename Body>
std::string capturedStdout(Body body) {
  // Text still buffered from before must go to the real output, not into the captured file.
  std::fflush(stdout);
  char name[] = "/tmp/emit-XXXXXX";
  // mkstemp writes the final name into the array, which is why it is not a constant.
  const int file = ::mkstemp(name);
  // Keeps the real standard output reachable while descriptor 1 points at the file.
  const int saved = ::dup(1);
  ::dup2(file, 1);
  body();
  // Has to come before descriptor 1 is restored, or buffered output of the body would miss the
  // file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  // Stops at the end of the file (0) as well as on an error (-1).
  for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
  ::close(file);
  ::unlink(name);
  return text;
}

TEST(Emit, WritesOneLinePerCallToStandardOutputInCallOrder) {
  const std::string out = capturedStdout([] {
    emit({{"event", "meeting-start"}, {"platform", "zoom"}});
    emit({});
    emit({{"bundle", "bad\xff"}});
  });
  EXPECT_EQ(out,
            "{\"event\":\"meeting-start\",\"platform\":\"zoom\"}\n"
            "{}\n"
            "{\"bundle\":\"bad\xef\xbf\xbd\"}\n");
}

// Kolkata is 5:30 ahead of UTC, so a formatter using local time would give 19:00:12 instead of
// 13:30:12 for the first case.
TEST(TimestampFormatter, FormatsUtcSecondsWhateverTheZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  struct Case {
    double seconds;
    const char* text;
  };
  // Fractions go down, not towards zero: -0.5 belongs to the last second of 1969, whereas cutting
  // off the fraction would give 1970-01-01T00:00:00Z.
  const Case cases[] = {
      {1709645412.0, "2024-03-05T13:30:12Z"},
      {1709645412.999, "2024-03-05T13:30:12Z"},  // truncated, never rounded up
      {0.0, "1970-01-01T00:00:00Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {-1.0, "1969-12-31T23:59:59Z"},
      {951782400.0, "2000-02-29T00:00:00Z"},
      {253402300799.0, "9999-12-31T23:59:59Z"},
      {-62135596800.0, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestampFormatter(c.seconds), c.text);
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace corvela
