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
