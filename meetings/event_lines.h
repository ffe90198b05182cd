// The JSON event lines of meeting-watch mode: one object per line on
// standard output, every member value a string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvela {

// The members of one line, in order. Keys are neither sorted nor deduplicated.
using Event = std::vector<std::pair<std::string, std::string>>;

// The text to put between the quotes of a JSON string. Tab, line feed and
// carriage return take their short escapes, the other controls "\u00xx";
// everything else passes through as UTF-8. Each ill-formed UTF-8 sequence
// (its maximal invalid part) becomes U+FFFD, so the line stays valid JSON.
std::string jsonEscape(std::string_view text);

// The whole line for an event, newline included.
std::string eventLine(const Event& pairs);

// Writes the event's line to standard output, whole, under the line lock
// that the stop thread takes before it ends the process. False when standard
// output fails; errno then tells why.
bool emit(const Event& pairs);

// UTC "yyyy-MM-dd'T'HH:mm:ss'Z'" for seconds since the Unix epoch, whatever
// the locale and time zone. Seconds are truncated towards the past, never
// rounded up, so -0.5 is the last second of 1969.
std::string timestampFormatter(double secondsSinceEpoch);

}  // namespace corvela
