// What the Core Audio backend decides before it touches the platform: how it
// reads each selector, which tap initialiser and checks a tap description
// gets, and the dictionary an aggregate device description becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/coreaudio/coreaudio_portable.h"
#include "meetings/event_lines.h"
#include "platform/platform.h"

namespace corvela::coreaudio {
namespace {

// Each row's code is packed into a selector and passed to propertyKindOf without a scope. The
// table holds refused codes beside accepted ones, so a classifier that let unknown selectors
// through as plain values would fail here too. The two checks after the loop then name the scope,
// because the answer for one selector depends on it.
TEST(CoreAudioProperties, ReadsOnlyTheInterfaceSelectorsAndConvertsTheStringOnes) {
  struct Case {
    // Read at indexes 0 to 3 and not as a C string, so every code needs four characters: short
    // ones carry a trailing space, and a zero byte can be one of the four.
    const char* code;
    PropertyKind kind;
  };
  const Case cases[] = {
      {"dOut", PropertyKind::plainValue}, {"dIn ", PropertyKind::plainValue},
      {"prs#", PropertyKind::plainValue},
      {"livn", PropertyKind::plainValue}, {"tfmt", PropertyKind::plainValue},
      {"ppid", PropertyKind::plainValue}, {"piri", PropertyKind::plainValue},
      {"piro", PropertyKind::plainValue}, {"uid ", PropertyKind::string},
      {"pbid", PropertyKind::string}, {"agrp", PropertyKind::plainValue},
      {"srst", PropertyKind::restartCount}, {"slay", PropertyKind::plainValue},
      {"tran", PropertyKind::plainValue},
      {"nsrt", PropertyKind::plainValue},
      {"rnlp", PropertyKind::unsupported}, {"fsiz", PropertyKind::plainValue},
      {"fsz#", PropertyKind::plainValue}, {"lnam", PropertyKind::string},
      // The global tap records every device: where a process plays is never asked.
      {"pdv#", PropertyKind::unsupported},
      // CFString-valued selectors outside the interface, and nonsense.
      {"tuid", PropertyKind::unsupported},
      {"uid\0", PropertyKind::unsupported}, {"glob", PropertyKind::unsupported},
  };
  for (const Case& c : cases) {
    // The first character lands in the top byte: "uid " packs to 0x75696420 and is a string, while
    // "uid\0" packs to 0x75696400 and is unsupported. The cast to uint8_t comes first so that a
    // negative char could not spread its sign bits over the other bytes.
    const std::uint32_t selector =
        (std::uint32_t(std::uint8_t(c.code[0])) << 24) | (std::uint32_t(std::uint8_t(c.code[1])) << 16) |
        (std::uint32_t(std::uint8_t(c.code[2])) << 8) | std::uint32_t(std::uint8_t(c.code[3]));
    EXPECT_EQ(propertyKindOf(selector), c.kind) << "'" << fourCharText(selector) << "'";
  }
  // The input devices a process records from are asked (the microphone's
  // Bluetooth rule); in the output scope 'pdv#' stays unanswered.
  EXPECT_EQ(propertyKindOf(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput),
            PropertyKind::plainValue);
  EXPECT_EQ(propertyKindOf(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput),
            PropertyKind::unsupported);
}

// Copies the text because char16_t and uint16_t are distinct types, so a pointer to one doesn't
// convert to the other. The count goes along with the pointer, which lets zero units inside the
// text through.
std::string utf8From(const std::u16string& text) {
  const std::vector<std::uint16_t> units(text.begin(), text.end());
  return utf8FromUTF16(units.data(), units.size());
}

TEST(CoreAudioStrings, UTF16BecomesUTF8ByLengthWithLoneSurrogatesReplaced) {
  // Both sides are string objects with their own length. Rows holding U+0000 pass that length
  // explicitly (7 + 1 + 4 = 12 for the bundle identifier), since building from the bare literal
  // would stop at the first zero.
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  // U+FFFD in UTF-8, expected once for each unpaired unit.
  const std::string replacement = "\xEF\xBF\xBD";
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. In the last row the first
  // D83D is alone but the second has its partner, so the decoder must replace one unit and look at
  // the next afresh; skipping two would lose the character. The same pair in reverse order gives
  // two replacements.
  const Case cases[] = {
      {u"", ""},
      {u"us.zoom.xos", "us.zoom.xos"},
      // U+0000 is a character like any other, wherever it stands.
      {std::u16string(u"us.zoom\0.xos", 12), std::string("us.zoom\0.xos", 12)},
      {std::u16string(u"\0", 1), std::string("\0", 1)},
      {std::u16string(u"a\0\0", 3), std::string("a\0\0", 3)},
      // One, two, three and four bytes, at each range's edges.
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Surrogates without their partner.
      {std::u16string(1, char16_t(0xD83D)), replacement},
      {std::u16string(1, char16_t(0xDE00)), replacement},
      {std::u16string{char16_t(0xD83D), u'A'}, replacement + "A"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, replacement + replacement},
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       replacement + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8From(c.units), c.utf8) << jsonEscape(c.utf8);
  }
}

// Joins the conversion to the event writer: the zero unit must survive as a byte in the string and
// then leave as the six-character JSON escape. A step that treated the text as a C string would
// cut it to "us.zoom".
TEST(CoreAudioStrings, ABundleIdentifierHoldingU0000ReachesTheEventLineWhole) {
  const std::string bundle = utf8From(std::u16string(u"us.zoom\0.xos", 12));
  EXPECT_EQ(eventLine({{"bundle", bundle}}), "{\"bundle\":\"us.zoom\\u0000.xos\"}\n");
}

TEST(CoreAudioTap, InitialiserFollowsStereoAndExclusive) {
  EXPECT_EQ(tapInitialiserFor(stereoGlobalTapButExcludeProcesses({})),
            TapInitialiser::stereoGlobalTapButExcludeProcesses);
  EXPECT_EQ(tapInitialiserFor(stereoGlobalTapButExcludeProcesses({0x51, 0x52})),
            TapInitialiser::stereoGlobalTapButExcludeProcesses);

  // Both flags are set here before the first check, so the results don't hang on the defaults of
  // TapDescription. With the two calls above, all four combinations of the flags are covered.
  TapDescription description;
  description.isStereo = false;
  description.isExclusive = true;
  EXPECT_EQ(tapInitialiserFor(description), TapInitialiser::monoGlobalTapButExcludeProcesses);
  // Not exclusive: only the listed processes, which for an empty list is nothing.
  description.isExclusive = false;
  EXPECT_EQ(tapInitialiserFor(description), TapInitialiser::monoMixdownOfProcesses);
  description.isStereo = true;
  EXPECT_EQ(tapInitialiserFor(description), TapInitialiser::stereoMixdownOfProcesses);
}

TEST(CoreAudioTap, RefusesADescriptionWhoseUUIDOrMuteBehaviourCannotBeHandedOver) {
  struct Case {
    std::string uuid;
    // A plain int, so that the rows can hold 3 and -1, which must be refused.
    int muteBehavior;
    OSStatus status;
  };
  const OSStatus refused = kAudioHardwareIllegalOperationError;
  // The accepted form is 36 characters in groups of 8-4-4-4-12, with hexadecimal digits of either
  // case. The moved hyphen and the braces keep the length at 36, so a length check alone would let
  // them pass; the braces also leave each hyphen in place and fail only as non-digits at the two
  // ends.
  const Case cases[] = {
      {"68753A44-4D6F-1226-9C60-0050E4C00067", CATapUnmuted, 0},
      {"68753a44-4d6f-1226-9c60-0050e4c00067", CATapMuted, 0},
      {"68753A44-4D6F-1226-9C60-0050E4C00067", CATapMutedWhenTapped, 0},
      {"", CATapUnmuted, refused},
      {"68753A44-4D6F-1226-9C60-0050E4C0006", CATapUnmuted, refused},     // 35 characters
      {"68753A44-4D6F-1226-9C60-0050E4C000677", CATapUnmuted, refused},   // 37 characters
      {"68753A444-D6F-1226-9C60-0050E4C00067", CATapUnmuted, refused},    // hyphen moved
      {"68753A44-4D6F-1226-9C60-0050E4C0006G", CATapUnmuted, refused},    // not hexadecimal
      {"{8753A44-4D6F-1226-9C60-0050E4C0006}", CATapUnmuted, refused},
      {"68753A44-4D6F-1226-9C60-0050E4C00067", 3, refused},
      {"68753A44-4D6F-1226-9C60-0050E4C00067", -1, refused},
  };
  for (const Case& c : cases) {
    TapDescription description = stereoGlobalTapButExcludeProcesses({});
    description.uuid = c.uuid;
    description.muteBehavior = c.muteBehavior;
    EXPECT_EQ(tapDescriptionStatus(description), c.status) << c.uuid << " " << c.muteBehavior;
  }
}

TEST(CoreAudioTap, AcceptsTheUUIDsThePlatformGenerates) {
  // Repeated because a formatting fault that needs certain digits, such as a dropped leading zero,
  // could slip past a single draw.
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = platform::randomUUIDString();
    EXPECT_TRUE(isCanonicalUUIDText(uuid)) << uuid;
  }
}

// A compact text form, so that a whole dictionary compares in one line:
// strings quoted, booleans bare, lists of dictionaries in brackets.
std::string render(const Dictionary& dictionary);

// Calls the dictionary overload for nested lists, which calls this one for each entry; hence the
// declaration above.
std::string render(const DictionaryValue& value) {
  switch (value.kind) {
    case DictionaryValue::Kind::string: return "\"" + value.text + "\"";
    case DictionaryValue::Kind::boolean: return value.flag ? "true" : "false";
    case DictionaryValue::Kind::dictionaryList: {
      std::string text = "[";
      for (const Dictionary& dictionary : value.dictionaries) {
        // Longer than the opening bracket means an item is already there. Even an empty dictionary
        // adds "{}", so the test holds for it as well.
        if (text.size() > 1) text += ", ";
        text += render(dictionary);
      }
      return text + "]";
    }
  }
  return "?";
}

// Entries appear in stored order, so the comparisons below fix the order of the keys as well as
// their values.
std::string render(const Dictionary& dictionary) {
  std::string text = "{";
  for (const DictionaryEntry& entry : dictionary.entries) {
    if (text.size() > 1) text += ", ";
    text += entry.key + ": " + render(entry.value);
  }
  return text + "}";
}

TEST(CoreAudioAggregate, EveryFieldBecomesAnEntryUnderThePlatformKey) {
  AggregateDeviceDescription description;
  description.name = "CorvelaAudioCapture";
  description.uid = "tech.corvela.audio.0B8E3C1A-6F25-4D7E-9A43-2C1F5B8D7E60";
  description.mainSubDevice = "BuiltInSpeakerDevice";
  description.isPrivate = true;
  description.isStacked = false;
  description.tapAutoStart = true;
  description.subDevices = {{"BuiltInSpeakerDevice"}};
  description.taps = {{"5D2A9E41-0C7B-4F36-8E12-A9B0C3D4E5F6", true}};

  EXPECT_EQ(render(aggregateDeviceDictionary(description)),
            "{name: \"CorvelaAudioCapture\", "
            "uid: \"tech.corvela.audio.0B8E3C1A-6F25-4D7E-9A43-2C1F5B8D7E60\", "
            "master: \"BuiltInSpeakerDevice\", private: true, stacked: false, tapautostart: true, "
            "subdevices: [{uid: \"BuiltInSpeakerDevice\"}], "
            "taps: [{uid: \"5D2A9E41-0C7B-4F36-8E12-A9B0C3D4E5F6\", drift: true}]}");
}

TEST(CoreAudioAggregate, EmptyTextsAndListsAndFalseFlagsKeepTheirEntries) {
  AggregateDeviceDescription description;  // everything empty or false
  // One sub-device, though its uid is empty, makes the list non-empty, and that keeps the empty
  // master entry.
  description.subDevices = {{""}};
  EXPECT_EQ(render(aggregateDeviceDictionary(description)),
            "{name: \"\", uid: \"\", master: \"\", private: false, stacked: false, "
            "tapautostart: false, subdevices: [{uid: \"\"}], taps: []}");
  // No sub-device: no main sub-device to name (a tap-only aggregate); one
  // that is named all the same is kept, for Core Audio to refuse.
  description.subDevices.clear();
  EXPECT_EQ(render(aggregateDeviceDictionary(description)),
            "{name: \"\", uid: \"\", private: false, stacked: false, "
            "tapautostart: false, subdevices: [], taps: []}");
  description.mainSubDevice = "A";
  EXPECT_EQ(aggregateDeviceDictionary(description).entries.size(), 8u);

  description.subDevices = {{"A"}, {""}, {"B"}};
  description.taps = {{"T1", false}, {"T2", true}};
  const Dictionary dictionary = aggregateDeviceDictionary(description);
  // Stops the test before entries 6 and 7 are indexed, which would be out of bounds in a shorter
  // list.
  ASSERT_EQ(dictionary.entries.size(), 8u);
  EXPECT_EQ(render(dictionary.entries[6].value), "[{uid: \"A\"}, {uid: \"\"}, {uid: \"B\"}]");
  EXPECT_EQ(render(dictionary.entries[7].value),
            "[{uid: \"T1\", drift: false}, {uid: \"T2\", drift: true}]");
}

}  // namespace
}  // namespace corvela::coreaudio
