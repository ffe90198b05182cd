#include "app/options.h"

#include <algorithm>

namespace corvela {

ToolMode selectMode(const std::vector<std::string>& args) {
  return hasFlag(args, "--watch-meetings") ? ToolMode::watchMeetings : ToolMode::capture;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::vector<std::string> listOptionPieces(const std::vector<std::string>& args,
                                          std::string_view option) {
  const auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || std::next(found) == args.end()) return {};
  std::string_view value = *std::next(found);
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = value.substr(0, comma);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

std::optional<std::int32_t> parsePid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2147483648 for the negative bound.
  constexpr std::int64_t limit = std::int64_t(INT32_MAX) + 1;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  if (!negative && magnitude > INT32_MAX) return std::nullopt;
  return std::int32_t(negative ? -magnitude : magnitude);
}

WatchOptions parseWatchOptions(const std::vector<std::string>& args) {
  WatchOptions options;
  options.browsersEnabled = hasFlag(args, "--browsers");
  for (std::string& family : listOptionPieces(args, "--ignore")) {
    options.ignoredFamilies.insert(std::move(family));
  }
  for (const std::string& piece : listOptionPieces(args, "--exclude-pid")) {
    if (const std::optional<std::int32_t> pid = parsePid(piece)) options.excludedPids.insert(*pid);
  }
  return options;
}

namespace {

// A whole decimal number without sign; none for anything else, or beyond
// what any of the options could allow.
std::optional<std::uint32_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  // Written as the allowed values are: no leading zeros.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
  }
  return value;
}

// The value after the first occurrence of the option: absent when the option
// is, and *missing when the option is last on the line.
std::optional<std::string_view> optionValue(const std::vector<std::string>& args,
                                            std::string_view option, bool* missing) {
  const auto found = std::find(args.begin(), args.end(), option);
  *missing = found != args.end() && std::next(found) == args.end();
  if (found == args.end() || *missing) return std::nullopt;
  return std::string_view(*std::next(found));
}

// A refused value as the error line shows it: an empty one as "", and
// control characters (a line feed would break the line in two) as '?'.
std::string shownValue(std::string_view value) {
  if (value.empty()) return "\"\"";
  std::string shown(value);
  for (char& c : shown) {
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

std::string refusal(std::string_view option, std::string_view value, bool missing,
                    std::string_view allowed) {
  std::string line = "error: " + std::string(option);
  if (missing) {
    line += " needs a value";
  } else {
    line += " " + shownValue(value) + " is not supported";
  }
  return line + " (" + std::string(allowed) + ")\n";
}

}  // namespace

std::optional<CaptureRequest> parseCaptureRequest(const std::vector<std::string>& args,
                                                  std::string* errorLine) {
  static constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};
  CaptureRequest request;
  bool missing = false;
  const auto refuse = [&](std::string_view option, std::optional<std::string_view> value,
                          std::string_view allowed) {
    *errorLine = refusal(option, value.value_or(""), missing, allowed);
    return std::nullopt;
  };

  std::optional<std::string_view> value = optionValue(args, "--sample-rate", &missing);
  if (value || missing) {
    const std::optional<std::uint32_t> rate = value ? parseCount(*value) : std::nullopt;
    if (!rate || std::find(std::begin(kRates), std::end(kRates), *rate) == std::end(kRates)) {
      return refuse("--sample-rate", value, "8000, 16000, 22050, 24000, 32000, 44100, 48000");
    }
    request.sampleRate = double(*rate);
  }
  value = optionValue(args, "--channels", &missing);
  if (value || missing) {
    const std::optional<std::uint32_t> channels = value ? parseCount(*value) : std::nullopt;
    if (!channels || (*channels != 1 && *channels != 2)) return refuse("--channels", value, "1, 2");
    request.channels = *channels;
  }
  value = optionValue(args, "--sample-format", &missing);
  if (value || missing) {
    if (value == "s16") {
      request.encoding = SampleEncoding::s16;
    } else if (value != "f32") {
      return refuse("--sample-format", value, "f32, s16");
    }
  }
  value = optionValue(args, "--block-ms", &missing);
  if (value || missing) {
    const std::optional<std::uint32_t> blockMs = value ? parseCount(*value) : std::nullopt;
    if (!blockMs || *blockMs < 10 || *blockMs > 1000) {
      return refuse("--block-ms", value, "10 to 1000");
    }
    request.blockMs = *blockMs;
  }
  request.microphone = hasFlag(args, "--microphone");
  return request;
}

std::string bannerLine(const WatchOptions& options) {
  std::string ignored;
  for (const std::string& family : options.ignoredFamilies) {  // std::set: byte order
    if (!ignored.empty()) ignored += ',';
    ignored += family;
  }
  return std::string("info: meeting detection running (browsers=") +
         (options.browsersEnabled ? "true" : "false") + ", ignored=" + ignored + ")\n";
}

}  // namespace corvela
