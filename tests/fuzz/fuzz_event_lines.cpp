// The event lines: whatever the keys and values, the line is one JSON object
// of string members in valid UTF-8, written in the tool's escaping style, and
// it decodes back to the text it was given wherever that text is valid UTF-8
// (ill-formed bytes become U+FFFD). The line is eventLine's, the text emit
// writes with one fwrite.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/event_lines.h"

namespace {

void check(bool condition, const char* what, std::string_view line = {}) {
  if (!condition) {
    std::fprintf(stderr, "rule broken: %s\nline: %.*s\n", what, int(line.size()), line.data());
    std::abort();
  }
}

void appendUtf8(std::string& out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    out += char(scalar);
  } else if (scalar < 0x800) {
    out += char(0xC0 | (scalar >> 6));
    out += char(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += char(0xE0 | (scalar >> 12));
    out += char(0x80 | ((scalar >> 6) & 0x3F));
    out += char(0x80 | (scalar & 0x3F));
  } else {
    out += char(0xF0 | (scalar >> 18));
    out += char(0x80 | ((scalar >> 12) & 0x3F));
    out += char(0x80 | ((scalar >> 6) & 0x3F));
    out += char(0x80 | (scalar & 0x3F));
  }
}

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = std::uint8_t(text[i]);
    int extra;
    std::uint32_t scalar;
    if (lead < 0x80) { ++i; continue; }
    if ((lead & 0xE0) == 0xC0) { extra = 1; scalar = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; scalar = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; scalar = lead & 0x07; }
    else return false;
    if (i + std::size_t(extra) >= text.size()) return false;  // cut short
    for (int k = 1; k <= extra; ++k) {
      const auto byte = std::uint8_t(text[i + std::size_t(k)]);
      if ((byte & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[extra] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      return false;
    }
    i += std::size_t(extra) + 1;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string (RFC 8259) starting at the opening quote; advances past the
// closing quote. Also holds it to the tool's style: only the escapes \t \n
// \r \" \\ and \u00xx (lower-case hex) for the other controls.
std::optional<std::string> parseString(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  ++at;
  std::string out;
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '"') return out;
    if (std::uint8_t(c) < 0x20) return std::nullopt;  // raw control
    if (c != '\\') { out += c; continue; }
    if (at >= line.size()) return std::nullopt;
    const char e = line[at++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        if (at + 4 > line.size()) return std::nullopt;
        std::uint32_t scalar = 0;
        for (int k = 0; k < 4; ++k) {
          const char h = line[at + std::size_t(k)];
          const int v = hexValue(h);
          if (v < 0 || (h >= 'A' && h <= 'F')) return std::nullopt;  // style: lower case
          scalar = scalar * 16 + std::uint32_t(v);
        }
        at += 4;
        // Style: only controls without a short form and the three characters
        // that Unicode line splitters cut at take this escape.
        const bool lineSeparator = scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
        if ((scalar >= 0x20 && !lineSeparator) || scalar == '\t' || scalar == '\n' ||
            scalar == '\r') {
          return std::nullopt;
        }
        appendUtf8(out, scalar);
        break;
      }
      default: return std::nullopt;  // \/ \b \f are valid JSON but not the tool's style
    }
  }
  return std::nullopt;
}

// One line: {"k":"v",...} and a line feed, nothing else.
std::optional<corvela::Event> parseLine(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (!isValidUtf8(line)) return std::nullopt;
  std::size_t at = 0;
  if (at >= line.size() || line[at++] != '{') return std::nullopt;
  corvela::Event members;
  if (at < line.size() && line[at] == '}') {
    ++at;
  } else {
    for (;;) {
      std::optional<std::string> key = parseString(line, at);
      if (!key || at >= line.size() || line[at++] != ':') return std::nullopt;
      std::optional<std::string> value = parseString(line, at);
      if (!value || at >= line.size()) return std::nullopt;
      members.emplace_back(std::move(*key), std::move(*value));
      const char next = line[at++];
      if (next == '}') break;
      if (next != ',') return std::nullopt;
    }
  }
  if (at != line.size()) return std::nullopt;
  return members;
}

// What a text decodes to: itself when it is valid UTF-8.
void checkRoundTrip(const std::string& given, const std::string& decoded, std::string_view line) {
  check(isValidUtf8(decoded), "decoded text is valid UTF-8", line);
  if (isValidUtf8(given)) {
    check(decoded == given, "valid UTF-8 decodes back to itself", line);
  } else {
    check(decoded.find("\xEF\xBF\xBD") != std::string::npos, "ill-formed bytes become U+FFFD", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input as one value, through jsonEscape alone.
  {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string line = "{\"v\":\"" + corvela::jsonEscape(text) + "\"}\n";
    const std::optional<corvela::Event> members = parseLine(line);
    check(members && members->size() == 1, "an escaped text makes a valid line", line);
    checkRoundTrip(text, (*members)[0].second, line);
  }

  // Several members, through eventLine.
  FuzzedDataProvider provider(data, size);
  corvela::Event event;
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = provider.ConsumeRandomLengthString(64);
    std::string value = provider.ConsumeRandomLengthString(256);
    event.emplace_back(std::move(key), std::move(value));
  }
  const std::string line = corvela::eventLine(event);
  check(line.find('\n') == line.size() - 1, "one line feed, at the end", line);
  for (const char* separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    check(line.find(separator) == std::string::npos, "no raw Unicode line separator", line);
  }
  const std::optional<corvela::Event> members = parseLine(line);
  check(members.has_value(), "the line is one JSON object of strings in valid UTF-8", line);
  check(members->size() == event.size(), "one member per pair, duplicates kept", line);
  for (std::size_t i = 0; i < event.size(); ++i) {
    checkRoundTrip(event[i].first, (*members)[i].first, line);
    checkRoundTrip(event[i].second, (*members)[i].second, line);
  }
  return 0;
}
