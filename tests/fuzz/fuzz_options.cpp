// The command line: any argv (the input split at NUL bytes) is parsed without
// a crash, and what the parsers yield obeys the rules of the options, checked
// against a plain reading of those rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"

namespace {

// Reports the broken rule and aborts, so that the fuzzer keeps the input as a crash. Unlike
// assert, it still works in a build with NDEBUG.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "rule broken: %s\n", what);
    std::abort();
  }
}

// Signed decimal, optional single sign, digits only, within 32 bits.
std::optional<std::int32_t> referencePid(std::string_view text) {
  // The one expression below both records the sign and steps past it. A second sign, as in "+-5",
  // is then met by the digit loop and refused.
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Both an empty text and a lone sign end here, since neither leaves a digit to read.
  if (at == text.size()) return std::nullopt;
  long long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
    // The bound is one above INT32_MAX so that "-2147483648" gets through. Stopping here also
    // keeps value from overflowing on a long run of digits.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  // Only now is the sign known to be applied: 2147483648 passed the loop, but is refused here
  // unless it was negated.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return std::int32_t(value);
}

// The value after the first occurrence of the option, or none.
std::optional<std::string> valueOf(const std::vector<std::string>& args, std::string_view option) {
  // Every position is tested, even one that serves as another option's value. For "--ignore
  // --exclude-pid 5" the value of --ignore is "--exclude-pid", and that of --exclude-pid is "5".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + 1 == args.size()) return std::nullopt;
      return args[i + 1];
    }
  }
  return std::nullopt;
}

// Splits at commas and drops empty parts, keeping order and duplicates: "b,,a,b," gives b, a, b. A
// missing value and one made of commas alone both give an empty list.
std::vector<std::string> referencePieces(const std::optional<std::string>& value) {
  std::vector<std::string> pieces;
  if (!value) return pieces;
  std::string piece;
  for (char c : *value) {
    if (c == ',') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last part has no comma after it to push it, so it is added here.
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

bool any(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    // A length of npos takes the rest of the input. Empty input therefore gives one empty
    // argument, and "a" followed by a NUL gives "a" and "", so args is never empty.
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  const bool watch = any(args, "--watch-meetings");
  check((corvela::selectMode(args) == corvela::ToolMode::watchMeetings) == watch,
        "meeting watch exactly when an argument is --watch-meetings");
  check(corvela::hasFlag(args, "--probe") == any(args, "--probe"), "--probe is an exact match");

  const corvela::WatchOptions options = corvela::parseWatchOptions(args);
  check(options.browsersEnabled == any(args, "--browsers"), "browsers exactly with --browsers");

  const std::optional<std::string> ignoreValue = valueOf(args, "--ignore");
  const std::vector<std::string> ignorePieces = referencePieces(ignoreValue);
  check(corvela::listOptionPieces(args, "--ignore") == ignorePieces,
        "--ignore pieces: the non-empty comma-separated parts of the first value");
  // The set drops order and repeats, so "b,a,b" is three pieces above but two families here.
  check(options.ignoredFamilies == std::set<std::string>(ignorePieces.begin(), ignorePieces.end()),
        "ignored families are the pieces of the first --ignore value");
  for (const std::string& family : options.ignoredFamilies) {
    check(!family.empty(), "no empty family");
    check(family.find(',') == std::string::npos, "no comma in a family");
    // The optional is tested first, so the search never reads a missing value.
    check(ignoreValue && ignoreValue->find(family) != std::string::npos,
          "every family is written in the value");
  }

  std::set<std::int32_t> expectedPids;
  for (const std::string& piece : referencePieces(valueOf(args, "--exclude-pid"))) {
    const std::optional<std::int32_t> pid = referencePid(piece);
    // Compares the optionals whole, so a piece that the reference refuses must be refused by
    // parsePid as well.
    check(corvela::parsePid(piece) == pid, "parsePid agrees on every piece");
    if (pid) expectedPids.insert(*pid);
  }
  check(options.excludedPids == expectedPids, "excluded pids are the pieces that parse");
  for (std::int32_t pid : options.excludedPids) {
    check(corvela::parsePid(std::to_string(pid)) == pid, "an excluded pid parses back");
  }
  // Whole arguments as pid text too, commas and all.
  for (const std::string& arg : args) {
    check(corvela::parsePid(arg) == referencePid(arg), "parsePid agrees on any text");
  }

  // The stream's options: a request only of allowed values, taken from the
  // first occurrences; otherwise one error line that names an option.
  std::string error;
  const std::optional<corvela::CaptureRequest> request = corvela::parseCaptureRequest(args, &error);
  if (request) {
    // The cases with 0 are requests that leave the rate open; the text comparison below applies
    // once --sample-rate has a value.
    const std::set<double> rates{0, 8000, 16000, 22050, 24000, 32000, 44100, 48000};
    check(rates.count(request->sampleRate) == 1, "an allowed rate");
    check(request->channels <= 2, "one or two channels, or none asked");
    check(request->blockMs == 0 || (request->blockMs >= 10 && request->blockMs <= 1000),
          "a block of 10 to 1000 ms, or none asked");
    const std::optional<std::string> rate = valueOf(args, "--sample-rate");
    // Comparing text rather than numbers rules out other spellings: "048000" must not lead to a
    // request for 48000. The cast is exact because the rate has just been found in the set.
    check(!rate || std::to_string(std::uint32_t(request->sampleRate)) == *rate,
          "the rate is the first value, digits only");
    // The two sides differ only when the option is the last argument and so has no value; in that
    // case there must be no request.
    check(any(args, "--sample-format") ==
              (valueOf(args, "--sample-format").has_value()),
          "a request with --sample-format has its value");
  } else {
    // With start position 0, rfind looks at the beginning alone, which makes it a prefix test. It
    // also rules out an empty error, for which the next comparison would hold by wrap-around, npos
    // on both sides.
    check(error.rfind("error: --", 0) == 0, "the error line names an option");
    check(error.find('\n') == error.size() - 1, "one line");
  }

  const std::string banner = corvela::bannerLine(options);
  std::string ignored;
  // The set is walked in byte order, so the banner lists families sorted and once each, whatever
  // order the argument had.
  for (const std::string& family : options.ignoredFamilies) {
    if (!ignored.empty()) ignored += ',';
    ignored += family;
  }
  check(banner == std::string("info: meeting detection running (browsers=") +
                      (options.browsersEnabled ? "true" : "false") + ", ignored=" + ignored + ")\n",
        "the banner lists the settings");
  return 0;
}
