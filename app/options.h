// The command line: mode selection, flag options and list options. No option
// is ever rejected; a malformed value counts as if the option were absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/realtime/sample_format.h"
#include "meetings/scan.h"

namespace corvela {

enum class ToolMode { capture, watchMeetings };

// --watch-meetings anywhere selects meeting watch; it wins over --probe.
ToolMode selectMode(const std::vector<std::string>& args);

// Whether any argument (the program path included) equals the flag exactly.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// The non-empty comma-separated pieces of the argument after the first
// occurrence of the option; none when the option is absent or last.
std::vector<std::string> listOptionPieces(const std::vector<std::string>& args,
                                          std::string_view option);

// A signed decimal 32-bit integer: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parsePid(std::string_view text);

// --browsers, --ignore and --exclude-pid.
WatchOptions parseWatchOptions(const std::vector<std::string>& args);

// --sample-rate, --channels, --sample-format and --block-ms: the stream the
// parent asks for in capture mode. The first occurrence of each counts. A
// value that is missing or not one the option allows answers nothing, with
// the error line (naming the option and what it allows) in *errorLine.
std::optional<CaptureRequest> parseCaptureRequest(const std::vector<std::string>& args,
                                                  std::string* errorLine);

// The start-up banner of meeting-watch mode, newline included.
std::string bannerLine(const WatchOptions& options);

}  // namespace corvela
