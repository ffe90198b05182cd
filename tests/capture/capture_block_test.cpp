// The callback's output for every buffer shape, delivered by the simulated
// system (each buffer in an allocation of exactly its size, so a read past
// a buffer's end shows in the bytes and under memory checkers), and a
// block that a slow, interrupted pipe takes in many parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "audio/simulated/simulated_audio.h"
#include "capture/capture_block.h"
#include "capture/capture_stream.h"
#include "std_streams.h"

namespace corvela {
namespace {

std::string floatBytes(std::initializer_list<float> samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), std::data(samples), bytes.size());
  return bytes;
}

SimulatedBuffer nullBuffer(std::uint32_t byteSize) {
  SimulatedBuffer buffer;
  buffer.dataByteSize = byteSize;
  return buffer;
}

struct Destination {
  int fd = -1;
  bool written = false;
};

OSStatus writingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                     const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                     void* clientData) {
  auto* destination = static_cast<Destination*>(clientData);
  destination->written = writeCaptureBlock(destination->fd, input);
  return 0;
}

// What writeCaptureBlock wrote for one block as the simulated device hands it over.
std::string deliver(const SimulatedBlock& block, bool* written = nullptr) {
  SimulatedAudioSystem audio;
  AudioObjectID deviceID = 0;
  AudioDeviceIOProcID procID = nullptr;
  std::FILE* file = std::tmpfile();
  Destination destination{fileno(file), false};
  EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice({}, &deviceID), 0);
  EXPECT_EQ(audio.AudioDeviceCreateIOProcID(deviceID, writingProc, &destination, &procID), 0);
  audio.queueBlocks({block});
  EXPECT_EQ(audio.AudioDeviceStart(deviceID, procID), 0);
  audio.waitUntilDelivered();
  audio.AudioDeviceStop(deviceID, procID);
  audio.AudioDeviceDestroyIOProcID(deviceID, procID);
  EXPECT_EQ(audio.deliveredBlockCount(), 1u);
  if (written != nullptr) *written = destination.written;
  std::string bytes = testing::readWholeFile(fileno(file));
  std::fclose(file);
  return bytes;
}

// What the IO procedure's stream wrote for one block: the same layout,
// through the ring and the writer thread.
std::string deliverThroughStream(const SimulatedBlock& block) {
  SimulatedAudioSystem audio;
  AudioObjectID deviceID = 0;
  AudioDeviceIOProcID procID = nullptr;
  std::FILE* file = std::tmpfile();
  std::string bytes;
  {
    CaptureStream stream(fileno(file), CaptureStreamFormat{});
    EXPECT_TRUE(stream.startWriter());
    EXPECT_EQ(audio.AudioHardwareCreateAggregateDevice({}, &deviceID), 0);
    EXPECT_EQ(audio.AudioDeviceCreateIOProcID(deviceID, captureIOProc, &stream, &procID), 0);
    audio.queueBlocks({block});
    EXPECT_EQ(audio.AudioDeviceStart(deviceID, procID), 0);
    audio.waitUntilDelivered();
    audio.AudioDeviceStop(deviceID, procID);
    audio.AudioDeviceDestroyIOProcID(deviceID, procID);
    stream.endInput();
    EXPECT_TRUE(stream.waitUntilWritten(5.0));
  }
  bytes = testing::readWholeFile(fileno(file));
  std::fclose(file);
  return bytes;
}

TEST(CaptureBlock, OutputForEveryBufferShape) {
  const std::string left = floatBytes({0.5f, -1.0f, 0.25f});
  const std::string right = floatBytes({1.5f, 2.0f, -0.75f});
  const std::string interleaved = floatBytes({0.5f, 1.5f, -1.0f, 2.0f, 0.25f, -0.75f});
  auto bytesOf = [](const std::string& text) {
    return SimulatedBuffer::of(std::vector<std::uint8_t>(text.begin(), text.end()), 1);
  };
  const struct {
    const char* label;
    SimulatedBlock block;
    std::string expected;
  } cases[] = {
      {"one buffer, as delivered, any size", {SimulatedBuffer::of({1, 2, 3, 4, 5}, 2)},
       std::string("\x01\x02\x03\x04\x05")},
      {"one buffer holding zero bytes", {SimulatedBuffer::of({0, 0, 0, 0})},
       std::string(4, '\0')},
      {"two buffers interleave", {bytesOf(left), bytesOf(right)}, interleaved},
      {"three buffers: the first two", {bytesOf(left), bytesOf(right), bytesOf(floatBytes({9, 9, 9}))},
       interleaved},
      {"first size not a multiple of 4 loses the tail",
       {bytesOf(left + "\x7f\x7f"), bytesOf(right + "\x7f\x7f\x7f")}, interleaved},
      {"first buffer of 3 bytes", {SimulatedBuffer::of({1, 2, 3}), bytesOf(right)}, ""},
      {"first buffer of 1 byte", {SimulatedBuffer::of({1}), bytesOf(right)}, ""},
      {"short second buffer bounds the frames",
       {bytesOf(left), bytesOf(floatBytes({1.5f, 2.0f}))},
       floatBytes({0.5f, 1.5f, -1.0f, 2.0f})},
      {"second buffer of 2 bytes", {bytesOf(left), SimulatedBuffer::of({1, 2})}, ""},
      {"second buffer empty", {bytesOf(left), SimulatedBuffer::of({})}, ""},
      {"one buffer, null data", {nullBuffer(16)}, ""},
      {"one buffer, zero size", {SimulatedBuffer::of({})}, ""},
      {"null data in buffer 0", {nullBuffer(12), bytesOf(right)}, ""},
      {"null data in buffer 1", {bytesOf(left), nullBuffer(12)}, ""},
      {"zero size in buffer 0", {SimulatedBuffer::of({}), bytesOf(right)}, ""},
      {"empty list", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool written = false;
    EXPECT_EQ(deliver(c.block, &written), c.expected);
    EXPECT_TRUE(written);
    EXPECT_EQ(deliverThroughStream(c.block), c.expected);
  }
}

// A hand-made list, for writes that do not go through the simulated device.
struct OwnedBufferList {
  explicit OwnedBufferList(std::vector<std::string> buffers)
      : data(std::move(buffers)),
        storage(new unsigned char[audioBufferListByteSize(std::uint32_t(data.size()))]()) {
    list()->mNumberBuffers = std::uint32_t(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      list()->mBuffers[i] = {1, std::uint32_t(data[i].size()), data[i].data()};
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.get()); }
  std::vector<std::string> data;
  std::unique_ptr<unsigned char[]> storage;
};

TEST(CaptureBlock, ReportsAFailingDescriptor) {
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  OwnedBufferList one({"abcd"});
  OwnedBufferList two({floatBytes({1}), floatBytes({2})});
  OwnedBufferList nothing({""});
  EXPECT_FALSE(writeCaptureBlock(readOnly, one.list()));
  EXPECT_FALSE(writeCaptureBlock(readOnly, two.list()));
  EXPECT_TRUE(writeCaptureBlock(readOnly, nothing.list()));  // nothing to write, nothing failed
  ::close(readOnly);
}

void ignoreSignal(int) {}

// A pipe holds far less than the block, its reader takes small bites, and a
// signal keeps interrupting the writer: write() then returns early with part
// of the block, and every later byte must still follow in order.
TEST(CaptureBlock, ShortAndInterruptedWritesStillDeliverEveryByte) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: an interrupted write returns what it wrote
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string left(1 << 20, '\0'), right(1 << 20, '\0');
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = char(i * 7 + 1);
    right[i] = char(i * 13 + 5);
  }
  std::string interleaved;
  for (std::size_t i = 0; i < left.size(); i += 4) {
    interleaved += left.substr(i, 4);
    interleaved += right.substr(i, 4);
  }
  const struct {
    const char* label;
    std::vector<std::string> buffers;
    std::string expected;
  } cases[] = {{"one buffer", {left}, left}, {"two buffers", {left, right}, interleaved}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OwnedBufferList input(c.buffers);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::atomic<bool> writing{true};
    bool written = false;
    std::thread writer([&] {
      written = writeCaptureBlock(ends[1], input.list());
      writing = false;
      ::close(ends[1]);
    });
    const pthread_t writerThread = writer.native_handle();
    std::string received;
    char chunk[1000];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) != 0;) {
      if (got > 0) received.append(chunk, std::size_t(got));
      if (writing) ::pthread_kill(writerThread, SIGUSR1);
    }
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), c.expected.size());
    EXPECT_TRUE(received == c.expected);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace corvela
