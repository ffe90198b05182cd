// The capture stream's output for every buffer shape, delivered by the
// simulated system (each buffer in an allocation of exactly its size, so a
// read past a buffer's end shows in the bytes and under memory checkers), and
// the writer's output call with a slow, interrupted pipe that takes a block
// in many parts.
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
#include "capture/realtime/capture_stream.h"
#include "platform/output.h"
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

// What the IO procedure's stream wrote for one block, through the ring and
// the writer thread.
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
    EXPECT_EQ(deliverThroughStream(c.block), c.expected);
  }
}

void ignoreSignal(int) {}

// The writer thread hands the output its bytes through writeAll. A pipe holds
// far less than the bytes, its reader takes small bites, and a signal keeps
// interrupting the writer: write() then returns early with part of them, and
// every later byte must still follow in order.
TEST(CaptureBlock, ShortAndInterruptedWritesStillDeliverEveryByte) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: an interrupted write returns what it wrote
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 251);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::atomic<bool> writing{true};
  bool written = false;
  std::thread writer([&] {
    written = writeAll(ends[1], bytes.data(), bytes.size());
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
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace corvela
