/*
 * Works out which buffers of an aggregate device's input list belong to the tap, then picks those
 * buffers out of the lists that arrive later. findTapBuffers gathers the channel counts of both
 * devices and of the tap, and locateTapBuffers matches them into a range that also carries a hash
 * of the whole layout. tapBuffersOf hashes each incoming list and compares the two, so both
 * shapeOf overloads must feed the same words in the same order. The remaining functions turn
 * layouts into diagnostic text.
 */
#include "capture/realtime/tap_buffers.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/output.h"

namespace corvela {

std::optional<std::vector<std::uint32_t>> readInputChannels(AudioSystem& audio,
                                                            AudioObjectID device) {
  if (device == kAudioObjectUnknown) return std::nullopt;
  const AudioObjectPropertyAddress configurationPA =
      propAddr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(device, &configurationPA, 0, nullptr, &size) != 0) {
    return std::nullopt;
  }
  // A size that ends before mBuffers has no room for a complete list header, so there is no buffer
  // count to trust.
  if (size < offsetof(AudioBufferList, mBuffers)) return std::nullopt;
  // AudioBuffers hold pointers: the storage is aligned for them.
  const std::size_t words = (std::size_t(size) + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer);
  // On a 64-bit build the list header takes 8 bytes and an AudioBuffer 16, so a two-buffer list of
  // 40 bytes gets (40 + 15) / 16 = 3 elements, or 48 bytes.
  std::vector<AudioBuffer> storage(std::max<std::size_t>(words, 1));
  std::uint32_t readSize = size;
  if (audio.AudioObjectGetPropertyData(device, &configurationPA, 0, nullptr, &readSize,
                                       storage.data()) != 0) {
    return std::nullopt;
  }
  const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
  if (readSize < offsetof(AudioBufferList, mBuffers)) return std::nullopt;
  // The read may return fewer bytes than were announced, so the count is capped by the whole
  // buffers that arrived: 24 bytes give (24 - 8) / 16 = 1, even if mNumberBuffers says 2.
  const std::size_t fits = (readSize - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  const std::size_t count = std::min<std::size_t>(list->mNumberBuffers, fits);
  std::vector<std::uint32_t> channels;
  for (std::size_t i = 0; i < count; ++i) channels.push_back(list->mBuffers[i].mNumberChannels);
  return channels;
}

std::vector<std::uint32_t> tapBufferChannels(const AudioStreamBasicDescription* tapFormat) {
  if (tapFormat == nullptr || tapFormat->mChannelsPerFrame == 0) return {2};
  if ((tapFormat->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
    // Two channels give {1, 1} here and {2} below. The parentheses matter: braces would build a
    // two-element list of the channel count and 1.
    return std::vector<std::uint32_t>(tapFormat->mChannelsPerFrame, 1);
  }
  return {tapFormat->mChannelsPerFrame};
}

TapBufferRange locateTapBuffers(const std::vector<std::uint32_t>& aggregate,
                                const std::optional<std::vector<std::uint32_t>>& outputDevice,
                                const std::vector<std::uint32_t>& tap) {
  const std::size_t n = aggregate.size();
  const std::size_t t = tap.size();
  // An empty tap would match at every position, and a tap longer than the list at none.
  if (t == 0 || t > n) return {};
  std::vector<std::size_t> shaped;  // starts of runs shaped like the tap
  std::vector<std::size_t> exact;   // of those, the ones that leave the device's inputs
  for (std::size_t p = 0; p + t <= n; ++p) {
    if (!std::equal(tap.begin(), tap.end(), aggregate.begin() + std::ptrdiff_t(p))) continue;
    shaped.push_back(p);
    if (!outputDevice) continue;
    // The list without the candidate run must equal the device's own inputs. With aggregate {1,
    // 2}, device {1} and tap {2}, the run at 1 leaves {1} and is exact.
    std::vector<std::uint32_t> rest(aggregate.begin(), aggregate.begin() + std::ptrdiff_t(p));
    rest.insert(rest.end(), aggregate.begin() + std::ptrdiff_t(p + t), aggregate.end());
    if (rest == *outputDevice) exact.push_back(p);
  }
  // Runs that match by shape alone still count when the device's inputs were unreadable or no
  // removal reproduces them. With aggregate {2, 2} and device {2}, both 0 and 1 are exact and
  // back() picks 1.
  const std::vector<std::size_t>& candidates = exact.empty() ? shaped : exact;
  if (candidates.empty()) return {};
  return {std::uint32_t(candidates.back()), std::uint32_t(t), std::uint32_t(n), shapeOf(aggregate)};
}

TapBufferRange findTapBuffers(AudioSystem& audio, AudioObjectID aggregateDevice,
                              AudioObjectID outputDevice,
                              const AudioStreamBasicDescription* tapFormat) {
  const std::optional<std::vector<std::uint32_t>> aggregate =
      readInputChannels(audio, aggregateDevice);
  TapBufferRange range;
  // An unreadable aggregate leaves the range at count 0, which tapBuffersOf takes as having no
  // layout.
  if (aggregate) {
    range = locateTapBuffers(*aggregate, readInputChannels(audio, outputDevice),
                             tapBufferChannels(tapFormat));
  }
  if (captureDiagnosticsEnabled()) writeStderrLine(aggregateDiagnosticLine(aggregate, range));
  return range;
}

namespace {

// FNV-1a over the length and the channels of each buffer.
struct ShapeHash {
  std::uint64_t value = 14695981039346656037ull;
  void add(std::uint32_t word) {
    for (int byte = 0; byte < 4; ++byte) {
      // Bytes are taken low end first by shifting, so the hash does not depend on the machine's
      // byte order.
      value ^= (word >> (8 * byte)) & 0xFF;
      value *= 1099511628211ull;
    }
  }
};

}  // namespace

std::uint64_t shapeOf(const std::vector<std::uint32_t>& channelsPerBuffer) {
  ShapeHash hash;
  hash.add(std::uint32_t(channelsPerBuffer.size()));
  for (std::uint32_t channels : channelsPerBuffer) hash.add(channels);
  return hash.value;
}

// Reads the list without a null check, so callers test the pointer first. It allocates nothing,
// which lets tapBuffersOf run it on the IO thread.
std::uint64_t shapeOf(const AudioBufferList* list) {
  ShapeHash hash;
  hash.add(list->mNumberBuffers);
  for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) hash.add(list->mBuffers[i].mNumberChannels);
  return hash.value;
}

TapBuffers tapBuffersOf(const AudioBufferList* input, TapBufferRange range) {
  if (input == nullptr) return {};
  if (range.count == 0) return {input->mBuffers, input->mNumberBuffers};
  // The cheap length test comes first, so the hash runs only on lists of the right length. For
  // layout {1, 2} with the tap at 1, a list {1, 2} yields its second buffer and a list {2} yields
  // none.
  if (input->mNumberBuffers != range.listSize ||
      range.first + range.count > input->mNumberBuffers || shapeOf(input) != range.shape) {
    return {};
  }
  return {input->mBuffers + range.first, range.count};
}

BufferLayoutSnapshot snapshotOf(const AudioBufferList* input) {
  BufferLayoutSnapshot layout;
  if (input == nullptr) return layout;
  // Keeps the true count even above kMaxBuffers: a list of 20 buffers is recorded as 20 with the
  // channels of the first 16.
  layout.buffers = input->mNumberBuffers;
  const std::size_t kept = std::min<std::size_t>(input->mNumberBuffers, layout.channels.size());
  for (std::size_t i = 0; i < kept; ++i) layout.channels[i] = input->mBuffers[i].mNumberChannels;
  return layout;
}

bool captureDiagnosticsEnabled() {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("CORVELA_DIAGNOSTICS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

namespace {

template <typename Range>
std::string joinedCounts(const Range& counts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(counts[i]);
  }
  return text;
}

}  // namespace

std::string aggregateDiagnosticLine(const std::optional<std::vector<std::uint32_t>>& aggregate,
                                    TapBufferRange range) {
  const std::size_t streams = aggregate ? aggregate->size() : 0;
  std::string line = "info: diagnostic: aggregate input streams=" + std::to_string(streams) +
                     " channels=" + (aggregate ? joinedCounts(*aggregate, streams) : "") +
                     " tap buffers=";
  if (range.count == 0) {
    line += "unknown";
  } else {
    // The printed range includes both ends: first 1 and count 2 give "1-2", a single buffer at 1
    // gives "1-1".
    line += std::to_string(range.first) + "-" + std::to_string(range.first + range.count - 1);
  }
  return line + "\n";
}

std::string firstCallbackDiagnosticLine(const BufferLayoutSnapshot& layout) {
  // The recorded count can exceed the array, so the channels printed are capped again here.
  const std::size_t kept = std::min<std::size_t>(layout.buffers, layout.channels.size());
  return "info: diagnostic: first callback buffers=" + std::to_string(layout.buffers) +
         " channels=" + joinedCounts(layout.channels, kept) + "\n";
}

}  // namespace corvela
