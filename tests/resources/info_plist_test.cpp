// The information property list embedded in the executable: the platform
// reads the bundle identity and the audio-capture purpose text from it, so it
// must hold exactly these keys with these string values.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads an XML property list whose root is one dictionary of string values,
// the only shape the tool's list may have. Anything else (another value type,
// a key without a value, text outside the elements, a second root) makes the
// reading fail, so that a malformed list cannot pass as a short one.
class PlistReader {
 public:
  explicit PlistReader(std::string_view text) : text_(text) {}

  std::optional<Entries> read() {
    skipProlog();
    if (!expectOpen("plist", /*withAttributes=*/true)) return std::nullopt;
    if (!expectOpen("dict")) return std::nullopt;
    Entries entries;
    for (;;) {
      skipSpace();
      if (consume("</dict>")) break;
      std::optional<std::string> key = element("key");
      if (!key) return std::nullopt;
      skipSpace();
      std::optional<std::string> value = element("string");
      if (!value) return std::nullopt;
      entries.emplace_back(std::move(*key), std::move(*value));
    }
    skipSpace();
    if (!consume("</plist>")) return std::nullopt;
    skipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return entries;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool consume(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  // Skips the XML declaration, the document type and comments.
  void skipProlog() {
    for (;;) {
      skipSpace();
      std::string_view close;
      if (text_.substr(pos_, 5) == "<?xml") close = "?>";
      else if (text_.substr(pos_, 9) == "<!DOCTYPE") close = ">";
      else if (text_.substr(pos_, 4) == "<!--") close = "-->";
      else return;
      const std::size_t end = text_.find(close, pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end + close.size();
    }
  }

  bool expectOpen(std::string_view name, bool withAttributes = false) {
    skipSpace();
    if (!consume("<") || !consume(name)) return false;
    if (consume(">")) return true;
    if (!withAttributes || pos_ >= text_.size() || text_[pos_] != ' ') return false;
    const std::size_t end = text_.find('>', pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + 1;
    return true;
  }

  // <name>text</name> or <name/>, with the five predefined entities decoded.
  std::optional<std::string> element(std::string_view name) {
    const std::string empty = "<" + std::string(name) + "/>";
    if (consume(empty)) return std::string();
    if (!expectOpen(name)) return std::nullopt;
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t end = text_.find(close, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::optional<std::string> content = decode(text_.substr(pos_, end - pos_));
    pos_ = end + close.size();
    return content;
  }

  static std::optional<std::string> decode(std::string_view raw) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] == '<') return std::nullopt;  // a nested element is not a string
      if (raw[i] != '&') {
        out.push_back(raw[i++]);
        continue;
      }
      bool known = false;
      for (const auto& [entity, character] : entities) {
        if (raw.substr(i, entity.size()) == entity) {
          out.push_back(character);
          i += entity.size();
          known = true;
          break;
        }
      }
      if (!known) return std::nullopt;
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InfoPlist, HoldsExactlyTheBundleIdentityAndTheCapturePurpose) {
  const std::string text = fileText(CORVELA_INFO_PLIST);
  ASSERT_FALSE(text.empty()) << "cannot read " << CORVELA_INFO_PLIST;

  std::optional<Entries> entries = PlistReader(text).read();
  ASSERT_TRUE(entries.has_value()) << "not a dictionary of strings";

  std::map<std::string, std::string> byKey(entries->begin(), entries->end());
  EXPECT_EQ(byKey.size(), entries->size()) << "a key appears twice";
  const std::map<std::string, std::string> expected = {
      {"CFBundleIdentifier", "tech.corvela.desktop"},
      {"CFBundleName", "Corvela"},
      {"CFBundleExecutable", "CorvelaAudioHelper"},
      {"CFBundlePackageType", "TOOL"},
      {"CFBundleVersion", "1"},
      {"CFBundleShortVersionString", "1.0"},
      {"LSMinimumSystemVersion", "14.2"},
      {"NSAudioCaptureUsageDescription",
       "Corvela needs access to your audio feed to transcribe and analyse your meetings."},
      {"NSMicrophoneUsageDescription",
       "Corvela records your microphone beside the meeting's audio, so that your own words are "
       "in the transcript."},
  };
  EXPECT_EQ(byKey, expected);
}

// The check above is only as strict as the reader: these lists must not read.
TEST(InfoPlistReader, RefusesWhatIsNotADictionaryOfStrings) {
  const char* const refused[] = {
      "<plist version=\"1.0\"><dict><key>A</key><true/></dict></plist>",
      "<plist version=\"1.0\"><dict><key>A</key><integer>1</integer></dict></plist>",
      "<plist version=\"1.0\"><dict><key>A</key></dict></plist>",
      "<plist version=\"1.0\"><dict><key>A</key><string>x</string></plist>",
      "<plist version=\"1.0\"><dict><key>A</key><string><b/>x</string></dict></plist>",
      "<plist version=\"1.0\"><dict><key>A</key><string>a & b</string></dict></plist>",
      "<plist version=\"1.0\"><dict></dict></plist><dict></dict>",
      "<plist version=\"1.0\"><array></array></plist>",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(PlistReader(text).read().has_value()) << text;
  }
}

TEST(InfoPlistReader, ReadsPrologEntitiesAndEmptyStrings) {
  const char* text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
      "<!-- note -->\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>A&amp;B</key>\n\t<string>&lt;x&gt; &quot;y&quot; &apos;z&apos;</string>\n"
      "\t<key>Empty</key>\n\t<string/>\n"
      "</dict>\n</plist>\n";
  std::optional<Entries> entries = PlistReader(text).read();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (Entries{{"A&B", "<x> \"y\" 'z'"}, {"Empty", ""}}));
}

}  // namespace
