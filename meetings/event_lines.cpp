#include "meetings/event_lines.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/output.h"

namespace corvela {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of text, or the
// length of its maximal invalid part (at least 1) negated.
int sequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return -1;  // a stray continuation byte, C0, C1 or F5 and above
  }
  for (int i = 1; i < length; ++i) {
    if (std::size_t(i) >= text.size()) return -i;
    const auto byte = static_cast<unsigned char>(text[std::size_t(i)]);
    const bool fits = i == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
    if (!fits) return -i;
  }
  return length;
}

// Characters that Unicode-aware line splitters cut a line at, though JSON
// lets them stand unescaped; null for any other sequence.
const char* lineSeparatorEscape(std::string_view sequence) {
  if (sequence == "\xC2\x85") return "\\u0085";      // NEXT LINE
  if (sequence == "\xE2\x80\xA8") return "\\u2028";  // LINE SEPARATOR
  if (sequence == "\xE2\x80\xA9") return "\\u2029";  // PARAGRAPH SEPARATOR
  return nullptr;
}

void appendTwoDigits(std::string& out, int value) {
  out.push_back(char('0' + value / 10));
  out.push_back(char('0' + value % 10));
}

}  // namespace

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const int length = sequenceLength(text);
    if (length < 0) {
      out += replacementCharacter;
      text.remove_prefix(std::size_t(-length));
      continue;
    }
    if (length > 1) {
      const std::string_view sequence = text.substr(0, std::size_t(length));
      const char* escaped = lineSeparatorEscape(sequence);
      out += escaped != nullptr ? std::string_view(escaped) : sequence;
      text.remove_prefix(std::size_t(length));
      continue;
    }
    const char c = text[0];
    text.remove_prefix(1);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string eventLine(const Event& pairs) {
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) line += ',';
    first = false;
    line += '"';
    line += jsonEscape(key);
    line += "\":\"";
    line += jsonEscape(value);
    line += '"';
  }
  line += "}\n";
  return line;
}

bool emit(const Event& pairs) { return writeStandardOutputLine(eventLine(pairs)); }

std::string timestampFormatter(double secondsSinceEpoch) {
  // Out of the range of time_t (or not a number at all): the epoch stands in.
  const double whole = std::floor(secondsSinceEpoch);
  std::time_t seconds = 0;
  if (std::isfinite(whole) && whole >= -9.0e15 && whole <= 9.0e15) seconds = std::time_t(whole);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    seconds = 0;
    gmtime_r(&seconds, &utc);
  }
  char year[24];
  std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(utc.tm_year) + 1900);
  std::string text = year;
  text += '-';
  appendTwoDigits(text, utc.tm_mon + 1);
  text += '-';
  appendTwoDigits(text, utc.tm_mday);
  text += 'T';
  appendTwoDigits(text, utc.tm_hour);
  text += ':';
  appendTwoDigits(text, utc.tm_min);
  text += ':';
  appendTwoDigits(text, utc.tm_sec);
  text += 'Z';
  return text;
}

}  // namespace corvela
