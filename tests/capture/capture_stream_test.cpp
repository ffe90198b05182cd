// The way from the IO procedure to standard output: the ring, the writer
// thread, and the silence that stands in for audio that could not be kept.
// The stream writes into a pipe that the test reads only when it chooses to,
// on a format of 100 frames a second, so that "seconds" are small byte counts.
#include "capture/realtime/capture_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "std_streams.h"

namespace corvela {
namespace {

using namespace std::chrono_literals;

// 100 frames a second of 8-byte frames: a second is 800 bytes, and a buffer
// of 10 s rounds up to 8192 bytes.
constexpr CaptureStreamFormat kSlowFormat{100.0, 8};
constexpr std::size_t kSecondBytes = 800;

// A pipe with one page of room, so that a paused reader stalls the writer
// soon. Where that takes filler in front, the reads below skip it.
struct SmallPipe {
  int fds[2] = {-1, -1};
  std::size_t filler = 0;
  SmallPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    filler = testing::leaveOnePageOfRoom(fds);
  }
  ~SmallPipe() {
    closeWriteEnd();
    closeReadEnd();
  }
  void closeReadEnd() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWriteEnd() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // The bytes written to the pipe and not read yet, or -1.
  long held() const {
    int bytes = 0;
    return ::ioctl(fds[0], FIONREAD, &bytes) == 0 ? long(bytes) - long(filler) : -1;
  }
  // Waits until the pipe holds exactly this many bytes.
  bool waitUntilHolding(std::size_t bytes) {
    for (int i = 0; i < 10000; ++i) {
      if (held() == long(bytes)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Everything there is now, without waiting.
  std::string drain() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return text;
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) return text;
      text.append(chunk, std::size_t(got));
      testing::skipFiller(text, filler);
    }
  }
  // Reads until the text has this many bytes, or a second passed without any.
  std::string readAtLeast(std::size_t size) {
    std::string text;
    char chunk[4096];
    while (text.size() < size) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) break;
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, std::size_t(got));
      testing::skipFiller(text, filler);
    }
    return text;
  }
};

// Declared after the stream: should a test end early, the reader goes away
// first, so that a writer still blocked on the pipe fails and the stream can go.
struct ReaderGoesFirst {
  SmallPipe& pipe;
  ~ReaderGoesFirst() { pipe.closeReadEnd(); }
};

// `size` bytes that differ from one position to the next and from one seed
// to another, so that a copy from the wrong place shows.
std::vector<std::uint8_t> patterned(std::uint8_t seed, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(seed * 31 + i * 7 + i / 251);
  return bytes;
}

// One-buffer audio: by default one second whose every byte is `value`.
struct Block {
  explicit Block(std::uint8_t value, std::size_t size = kSecondBytes)
      : Block(std::vector<std::uint8_t>(size, value)) {}
  explicit Block(std::vector<std::uint8_t> content) : bytes(std::move(content)) {
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, std::uint32_t(bytes.size()), bytes.data()};
  }
  std::vector<std::uint8_t> bytes;
  AudioBufferList list{};
};

void deliver(CaptureStream& stream, std::uint8_t value, const AudioTimeStamp* time = nullptr) {
  Block block(value);
  captureIOProc(0, nullptr, &block.list, time, nullptr, nullptr, &stream);
}

// Seconds 1 to 5 go into the pipe one by one, so that it holds exactly 4000
// of its 4096 bytes: the writer, which hands the pipe up to a page at once,
// never gets several seconds in one write that the nearly full pipe cannot
// take. The 6th second then waits in the ring while the writer is blocked on
// it. Answers whether the pipe filled; the caller asserts once the standard
// streams are its own again, so that a failure's message is not lost.
bool fillPipeWithFiveSeconds(CaptureStream& stream, SmallPipe& pipe) {
  for (int i = 1; i <= 5; ++i) {
    deliver(stream, std::uint8_t(i));
    if (!pipe.waitUntilHolding(std::size_t(i) * kSecondBytes)) return false;
  }
  deliver(stream, 6);
  return true;
}

// Delivers blocks of patterned bytes, one byte longer each time from
// firstSize, and reads each from the pipe before the next: a reader that
// keeps up. Adds what was delivered to `expected` and what was read to `out`.
void deliverWhileReading(CaptureStream& stream, SmallPipe& pipe, int blocks,
                         std::size_t firstSize, std::string& expected, std::string& out) {
  for (int i = 0; i < blocks; ++i) {
    Block block(patterned(std::uint8_t(i + 1), firstSize + std::size_t(i)));
    captureIOProc(0, nullptr, &block.list, nullptr, nullptr, nullptr, &stream);
    expected.append(block.bytes.begin(), block.bytes.end());
    out += pipe.readAtLeast(expected.size() - out.size());
  }
}

AudioTimeStamp sampleTime(double frames) {
  AudioTimeStamp time{};
  time.mSampleTime = frames;
  time.mFlags = kAudioTimeStampSampleTimeValid;
  return time;
}

// The value of each second of the output: its byte, or -1 for a mix.
std::vector<int> secondsOf(const std::string& out) {
  std::vector<int> values;
  for (std::size_t at = 0; at + kSecondBytes <= out.size(); at += kSecondBytes) {
    const std::string second = out.substr(at, kSecondBytes);
    const bool uniform = second.find_first_not_of(second[0]) == std::string::npos;
    values.push_back(uniform ? int(std::uint8_t(second[0])) : -1);
  }
  return values;
}

// A writer whose reader went away must fail, not end the test process.
const bool kBrokenPipesFail = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(CaptureStream, BufferHoldsAtLeastTenSecondsOfTheAnnouncedFormat) {
  AudioStreamBasicDescription fmt{};
  fmt.mSampleRate = 48000;
  fmt.mChannelsPerFrame = 2;
  fmt.mBitsPerChannel = 32;
  const CaptureStreamFormat announced = captureStreamFormat(&fmt);
  EXPECT_EQ(announced.bytesPerFrame, 8u);
  CaptureStream stream(1, announced);
  EXPECT_EQ(stream.bufferBytes(), 4u << 20);  // 10.9 s
  fmt.mSampleRate = 96000;
  CaptureStream faster(1, captureStreamFormat(&fmt));
  EXPECT_GE(faster.bufferBytes(), std::size_t(96000 * 8 * 10));
  // No readable format: 48 kHz stereo float is assumed.
  EXPECT_EQ(captureStreamFormat(nullptr).sampleRate, 48000.0);
  fmt.mSampleRate = 0;
  EXPECT_EQ(captureStreamFormat(&fmt).bytesPerFrame, 8u);
}

TEST(CaptureStream, ReaderThatKeepsUpGetsEveryByteInOrderAcrossTheRingsEnd) {
  SmallPipe pipe;
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  std::string expected;
  std::string out;
  // 40 blocks of odd sizes go round the 8192-byte ring several times, each
  // byte different from its neighbours.
  deliverWhileReading(stream, pipe, 40, 777, expected, out);
  stream.endInput();
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "bytes out of place";
  EXPECT_EQ(stream.undeliveredBytes(), 0u);
}

// A block that is a few bytes larger than the ring's free room must not go
// in: it would wrap over bytes the writer has not written yet. It becomes
// silence of its length, and what the ring held comes out unchanged.
TEST(CaptureStream, ABlockAFewBytesLargerThanTheFreeRoomBecomesSilence) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_EQ(stream.bufferBytes(), 8192u);
  // No writer yet: the ring keeps all it is given.
  Block held(patterned(1, 8192 - kSecondBytes + 4));
  captureIOProc(0, nullptr, &held.list, nullptr, nullptr, nullptr, &stream);
  deliver(stream, 9);
  stream.endInput();
  ASSERT_TRUE(stream.startWriter());
  const std::string expected =
      std::string(held.bytes.begin(), held.bytes.end()) + std::string(kSecondBytes, '\0');
  const std::string out = pipe.readAtLeast(expected.size());
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  streams.finish();
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the held bytes were overwritten, or the block went in";
  EXPECT_EQ(streams.err,
            "info: 1.00 s of audio dropped (standard output not read in time); silence written "
            "in its place\n");
}

TEST(CaptureStream, TwoBuffersAreInterleavedIntoTheRing) {
  SmallPipe pipe;
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  const float left[3] = {0.5f, -0.5f, 9.0f};
  const float right[2] = {1.0f, -1.0f};
  std::vector<unsigned char> storage(audioBufferListByteSize(2));
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = 2;
  list->mBuffers[0] = {1, sizeof left, const_cast<float*>(left)};
  list->mBuffers[1] = {1, sizeof right, const_cast<float*>(right)};
  captureIOProc(0, nullptr, list, nullptr, nullptr, nullptr, &stream);
  stream.endInput();
  ASSERT_TRUE(stream.waitUntilWritten(2.0));
  const float expected[4] = {0.5f, 1.0f, -0.5f, -1.0f};
  EXPECT_EQ(pipe.drain(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A reader that keeps up: the IO procedure hands each block that comes
// while the writer sleeps to the pipe itself, so the writer is never woken;
// and the descriptor shared with the parent keeps its blocking mode. (On a
// busy machine the writer may still be on its way to sleep when a block
// comes; it then writes that block itself, so each block waits for it.)
// Where the platform cannot write to the pipe without waiting (macOS), the
// writer is woken for the blocks instead and the IO procedure writes none.
TEST(CaptureStream, AReaderThatKeepsUpNeverWakesTheWriter) {
  SmallPipe pipe;
  NonBlockingOutput probe = openNonBlockingOutput(pipe.fds[1]);
  const bool writesDirectly = probe.fd >= 0;
  closeNonBlockingOutput(probe);
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  std::string expected;
  std::string out;
  constexpr int kBlocks = 30;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(testing::waitFor([&] { return stream.writerAsleep(); }));
    Block block(patterned(std::uint8_t(i + 1), 501 + std::size_t(i)));
    captureIOProc(0, nullptr, &block.list, nullptr, nullptr, nullptr, &stream);
    expected.append(block.bytes.begin(), block.bytes.end());
    out += pipe.readAtLeast(expected.size() - out.size());
  }
  if (writesDirectly) {
    EXPECT_EQ(stream.writerWakeUps(), 0u);
    EXPECT_EQ(stream.blocksWrittenDirectly(), std::uint64_t(kBlocks));
  } else {
    EXPECT_GE(stream.writerWakeUps(), 1u);
    EXPECT_LE(stream.writerWakeUps(), std::uint64_t(kBlocks));
    EXPECT_EQ(stream.blocksWrittenDirectly(), 0u);
  }
  EXPECT_FALSE(nonBlocking(pipe.fds[1]));
  stream.endInput();
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  EXPECT_TRUE(out == expected) << "bytes out of place";
  EXPECT_EQ(stream.undeliveredBytes(), 0u);
}

// The parent's end of a socket pair (what Node gives a child for its standard
// output): while the reader pauses, the socket fills, the writer takes over
// from the ring, and once the reader is back the IO procedure writes again;
// every byte arrives once and in order, and the socket stays blocking.
TEST(CaptureStream, ASocketAsStandardOutputGetsEveryByteInOrderAcrossAPause) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int small = 4096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string expected;
  std::string out;
  const auto readAtLeast = [&](std::size_t size) {
    char chunk[4096];
    while (out.size() < size) {
      pollfd pfd{pair[1], POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) break;
      const ssize_t got = ::read(pair[1], chunk, sizeof chunk);
      if (got <= 0) break;
      out.append(chunk, std::size_t(got));
    }
  };
  {
    CaptureStream stream(pair[0], kSlowFormat);
    ASSERT_TRUE(stream.startWriter());
    const auto deliverPatterned = [&](int i) {
      Block block(patterned(std::uint8_t(i), 300 + std::size_t(i)));
      captureIOProc(0, nullptr, &block.list, nullptr, nullptr, nullptr, &stream);
      expected.append(block.bytes.begin(), block.bytes.end());
    };
    for (int i = 1; i <= 20; ++i) {
      deliverPatterned(i);
      readAtLeast(expected.size());
    }
    // Nobody reads: more than the socket holds, less than the ring. The
    // writer sleeps when the pause begins (on a busy machine it may still be
    // on its way), so it is the socket filling that wakes it.
    ASSERT_TRUE(testing::waitFor([&] { return stream.writerAsleep(); }));
    for (int i = 21; i <= 40; ++i) deliverPatterned(i);
    readAtLeast(expected.size());
    for (int i = 41; i <= 60; ++i) {
      deliverPatterned(i);
      readAtLeast(expected.size());
    }
    stream.endInput();
    readAtLeast(expected.size());
    EXPECT_TRUE(stream.waitUntilWritten(2.0));
    EXPECT_GT(stream.writerWakeUps(), 0u) << "the socket never filled";
    EXPECT_FALSE(nonBlocking(pair[0]));
  }
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "bytes out of place";
}

// The reader goes away after the IO procedure wrote to it: the IO procedure
// leaves the failure to the writer, which reports it.
TEST(CaptureStream, AReaderGoneAfterADirectWriteIsReportedByTheWriter) {
  SmallPipe pipe;
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ASSERT_TRUE(stream.startWriter());
  deliver(stream, 1);
  EXPECT_EQ(pipe.readAtLeast(kSecondBytes).size(), kSecondBytes);
  pipe.closeReadEnd();
  deliver(stream, 2);
  pollfd wake{stream.failureWakeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&wake, 1, 5000), 1);
  EXPECT_TRUE(stream.outputFailed());
  EXPECT_EQ(stream.outputError(), EPIPE);
  stream.endInput();
  EXPECT_FALSE(stream.waitUntilWritten(1.0));
}

// Interleaved frames across the end of the ring's memory, with the end at
// every byte of a frame (a one-buffer layout of odd frames can leave the
// ring at any byte): distinct bytes in every position show a wrong copy.
TEST(ByteRing, InterleavedFramesWrapAtAnyByteOfAFrame) {
  // Steps of eight and of four frames, and three left over.
  constexpr std::size_t kFrames = 23;
  std::uint8_t left[4 * kFrames], right[4 * kFrames];
  std::string expected;
  for (std::size_t i = 0; i < sizeof left; ++i) {
    left[i] = std::uint8_t(1 + i);
    right[i] = std::uint8_t(101 + i);
  }
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    expected.append(reinterpret_cast<const char*>(left + 4 * frame), 4);
    expected.append(reinterpret_cast<const char*>(right + 4 * frame), 4);
  }
  for (std::size_t start = 0; start < 256; ++start) {
    SCOPED_TRACE("ring position " + std::to_string(start));
    ByteRing ring(256);
    const std::string before(start, '\xEE');
    ring.put(0, before.data(), before.size());
    ring.publish(before.size());
    ring.release(before.size());
    ASSERT_GE(ring.writable(), expected.size());
    ring.putInterleaved(0, left, right, kFrames);
    ring.publish(expected.size());
    std::string out;
    while (ring.readable() > 0) {
      std::size_t run = 0;
      const std::uint8_t* bytes = ring.front(&run);
      out.append(reinterpret_cast<const char*>(bytes), run);
      ring.release(run);
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(CaptureStream, PausedReaderWithinTheBufferLosesNothing) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  // 14 s: 5 in the pipe, the rest in the ring, while nobody reads.
  const bool filled = fillPipeWithFiveSeconds(stream, pipe);
  for (int i = 7; i <= 14; ++i) deliver(stream, std::uint8_t(i));
  stream.endInput();
  const std::string out = pipe.readAtLeast(14 * kSecondBytes);
  const bool written = stream.waitUntilWritten(2.0);
  streams.finish();
  ASSERT_TRUE(filled) << "the pipe never held the first five seconds";
  EXPECT_TRUE(written);
  EXPECT_EQ(secondsOf(out), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(streams.err, "");
}

TEST(CaptureStream, PausedReaderBeyondTheBufferGetsSilenceOfTheSameLengthAndOneLine) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  // The pipe holds 5 s, the ring 10.24 s: the 16th second no longer fits.
  const bool filled = fillPipeWithFiveSeconds(stream, pipe);
  for (int i = 7; i <= 30; ++i) deliver(stream, std::uint8_t(i));
  // The reader comes back and takes what was kept; the silence follows
  // once the next block finds room, and later audio after it.
  std::string out = pipe.readAtLeast(30 * kSecondBytes);
  deliver(stream, 31);
  deliver(stream, 32);
  stream.endInput();
  out += pipe.readAtLeast(32 * kSecondBytes - out.size());
  const bool written = stream.waitUntilWritten(2.0);
  streams.finish();

  ASSERT_TRUE(filled) << "the pipe never held the first five seconds";
  EXPECT_TRUE(written);
  ASSERT_EQ(out.size(), 32 * kSecondBytes);
  const std::vector<int> seconds = secondsOf(out);
  // Kept seconds in order, then silence, then the rest in order.
  std::size_t kept = 0;
  while (kept < seconds.size() && seconds[kept] == int(kept) + 1) ++kept;
  std::size_t silent = 0;
  while (kept + silent < seconds.size() && seconds[kept + silent] == 0) ++silent;
  EXPECT_EQ(kept, 15u);
  EXPECT_EQ(silent, 15u);
  EXPECT_EQ(std::vector<int>(seconds.begin() + 30, seconds.end()), (std::vector<int>{31, 32}));
  EXPECT_EQ(streams.err,
            "info: 15.00 s of audio dropped (standard output not read in time); "
            "silence written in its place\n");
}

TEST(CaptureStream, AJumpOfTheInputSampleTimeBecomesSilenceOfItsLength) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  const AudioTimeStamp times[] = {sampleTime(1000), sampleTime(1100), sampleTime(1350),
                                  sampleTime(1400), sampleTime(1500)};
  // 1000, 1100: in step; 1350: 1.5 s lost; 1400: back in time, taken as it comes.
  for (int i = 0; i < 5; ++i) deliver(stream, std::uint8_t(i + 1), &times[i]);
  stream.endInput();
  const std::string out = pipe.readAtLeast(6 * kSecondBytes + kSecondBytes / 2);
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  streams.finish();

  std::string expected = std::string(kSecondBytes, '\1') + std::string(kSecondBytes, '\2') +
                         std::string(kSecondBytes + kSecondBytes / 2, '\0') +
                         std::string(kSecondBytes, '\3') + std::string(kSecondBytes, '\4') +
                         std::string(kSecondBytes, '\5');
  EXPECT_EQ(out, expected);
  EXPECT_EQ(streams.err,
            "info: 1.50 s of audio lost by the audio system; silence written in its place\n");
}

// Two-buffer blocks always go out as 8-byte frames, whatever frame the tap
// announced: silence for lost input must be whole frames of that layout, or
// left and right trade places after it. A jump of a single frame counts too.
TEST(CaptureStream, SilenceForLostTwoBufferInputKeepsTheChannelsInPlace) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], CaptureStreamFormat{100.0, 4});  // announced mono
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  struct Step {
    double sampleTime;
    std::size_t silentFrames;  // expected before the block
  };
  const Step steps[] = {{0, 0}, {10, 0}, {21, 1}, {181, 150}, {191, 0}};
  std::string expected;
  for (const Step& step : steps) {
    const std::vector<float> left(10, 0.25f + float(step.sampleTime));
    const std::vector<float> right(10, -0.5f - float(step.sampleTime));
    std::vector<unsigned char> storage(audioBufferListByteSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 40, const_cast<float*>(left.data())};
    list->mBuffers[1] = {1, 40, const_cast<float*>(right.data())};
    const AudioTimeStamp time = sampleTime(step.sampleTime);
    captureIOProc(0, nullptr, list, &time, nullptr, nullptr, &stream);
    expected.append(8 * step.silentFrames, '\0');
    for (int i = 0; i < 10; ++i) {
      expected.append(reinterpret_cast<const char*>(&left[0]), 4);
      expected.append(reinterpret_cast<const char*>(&right[0]), 4);
    }
  }
  stream.endInput();
  const std::string out = pipe.readAtLeast(expected.size());
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  streams.finish();
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the frames after a stretch of silence are out of place";
  EXPECT_EQ(streams.err,
            "info: 0.01 s of audio lost by the audio system; silence written in its place\n"
            "info: 1.50 s of audio lost by the audio system; silence written in its place\n");
}

// A loss of less than a hundredth of a second is written as silence but not
// told: its line would say "0.00 s". A hundredth is told.
TEST(CaptureStream, LossesShorterThanAHundredthAreSilentWithoutALine) {
  SmallPipe pipe;
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(pipe.fds[1], CaptureStreamFormat{1000.0, 8});
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  // 9 frames at 1 kHz lost, then 10.
  const double starts[] = {0, 19, 39};
  std::size_t frames = 0;
  for (const double start : starts) {
    std::vector<float> block(20, 0.25f);
    std::vector<unsigned char> storage(audioBufferListByteSize(1));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 1;
    list->mBuffers[0] = {2, 80, block.data()};
    const AudioTimeStamp time = sampleTime(start);
    captureIOProc(0, nullptr, list, &time, nullptr, nullptr, &stream);
    frames = std::size_t(start) + 10;
  }
  stream.endInput();
  const std::string out = pipe.readAtLeast(frames * 8);
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  streams.finish();
  EXPECT_EQ(out.size(), frames * 8) << "the short loss is silence in the stream all the same";
  EXPECT_EQ(streams.err,
            "info: 0.01 s of audio lost by the audio system; silence written in its place\n");
}

// A last block published and the input ended between any two of the
// writer's reads of the shared state is still written, whichever function
// makes the reads and in whatever order: each run ends the input at one more
// of those reads, with one block waiting before the writer starts, until the
// writer falls asleep before the chosen read comes.
TEST(CaptureStream, ALastBlockPublishedAsTheInputEndsIsStillWritten) {
  int fireAt = 1;
  for (;; ++fireAt) {
    SCOPED_TRACE("the input ends at the writer's read " + std::to_string(fireAt));
    SmallPipe pipe;
    CaptureStream stream(pipe.fds[1], kSlowFormat);
    ReaderGoesFirst readerGoesFirst{pipe};
    std::atomic<int> reads{0};
    std::atomic<bool> claimed{false};  // by the hook or by the test: one ends the input
    stream.writerReadHook = [&] {
      if (++reads != fireAt || claimed.exchange(true)) return;
      deliver(stream, 7);
      stream.endInput();
    };
    deliver(stream, 6);
    ASSERT_TRUE(stream.startWriter());
    // Not fired in this time: the writer is asleep with nothing left to
    // read (or, on a very busy machine, late; the run then only ends early).
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!claimed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool reachedEveryRead = !claimed.exchange(true);
    if (reachedEveryRead) {
      deliver(stream, 7);
      stream.endInput();
    }
    EXPECT_TRUE(stream.waitUntilWritten(5.0)) << stream.undeliveredBytes() << " bytes left behind";
    EXPECT_EQ(secondsOf(pipe.drain()), (std::vector<int>{6, 7}));
    if (reachedEveryRead || HasFailure()) break;
  }
  // The input, the ring and the gaps, once before a write and once before
  // the writer sleeps: a hook that misses them would leave this short.
  EXPECT_GE(fireAt, 7) << "the hook does not see the writer's reads";
}

TEST(CaptureStream, WriterGivenBoundedTimeCountsWhatItCouldNotDeliver) {
  SmallPipe pipe;
  CaptureStream stream(pipe.fds[1], kSlowFormat);
  ReaderGoesFirst readerGoesFirst{pipe};
  ASSERT_TRUE(stream.startWriter());
  for (int i = 1; i <= 8; ++i) deliver(stream, std::uint8_t(i));
  stream.endInput();
  EXPECT_FALSE(stream.waitUntilWritten(0.3));
  // Nobody reads: what the pipe holds and what the stream counts as not
  // delivered make up everything handed over, at any moment between two
  // writes. Where a write of up to a page goes in whole or not at all
  // (PIPE_BUF of a page, Linux) that is exact; where it can go in part
  // (macOS: 512), the part of the write under way is counted in both.
  constexpr std::uint64_t kPartWritten = PIPE_BUF >= 4096 ? 0 : 4096;
  std::uint64_t undelivered = 0;
  long held = 0;
  bool accounted = false;
  for (int i = 0; i < 5000 && !accounted; ++i) {
    undelivered = stream.undeliveredBytes();
    held = pipe.held();
    const std::uint64_t sum = undelivered + std::uint64_t(held);
    accounted = held > 0 && sum >= 8 * kSecondBytes && sum <= 8 * kSecondBytes + kPartWritten;
    if (!accounted) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(accounted) << undelivered << " bytes counted as undelivered, " << held
                         << " in the pipe";
  EXPECT_GT(undelivered, 0u) << "the pipe cannot hold all of it";
  const std::string early = pipe.drain();
  const std::string rest = pipe.readAtLeast(8 * kSecondBytes - early.size());
  EXPECT_TRUE(stream.waitUntilWritten(2.0));
  EXPECT_EQ(early.size() + rest.size(), 8 * kSecondBytes);
  EXPECT_EQ(stream.undeliveredBytes(), 0u);
}

// After standard output failed, nothing more is written to it, even once it
// would take data again.
TEST(CaptureStream, NothingIsWrittenAfterTheOutputFailed) {
  ::signal(SIGPIPE, SIG_IGN);
  int broken[2];
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);
  SmallPipe working;
  CaptureStream stream(broken[1], kSlowFormat);
  ASSERT_TRUE(stream.startWriter());
  deliver(stream, 1);
  pollfd wake{stream.failureWakeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&wake, 1, 2000), 1);
  EXPECT_TRUE(stream.outputFailed());
  EXPECT_EQ(stream.outputError(), EPIPE);

  // The same descriptor now leads to a reader.
  ASSERT_GE(::dup2(working.fds[1], broken[1]), 0);
  deliver(stream, 2);
  deliver(stream, 3);
  stream.endInput();
  EXPECT_FALSE(stream.waitUntilWritten(1.0));
  ::close(broken[1]);
  working.closeWriteEnd();
  EXPECT_EQ(working.drain().size(), 0u);
}

}  // namespace
}  // namespace corvela
