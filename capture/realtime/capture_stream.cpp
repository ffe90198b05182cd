#include "capture/realtime/capture_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/output.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace corvela {

namespace {

std::size_t nextPowerOfTwo(std::size_t value) {
  std::size_t power = 1;
  while (power < value) power <<= 1;
  return power;
}

void makePipe(int fds[2], bool nonBlocking) {
  if (::pipe(fds) != 0) {
    fds[0] = fds[1] = -1;
    return;
  }
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    if (nonBlocking) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
}

void closePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

void wakeThrough(int fd) {
  if (fd < 0) return;
  const char wake = 1;
  (void)!::write(fd, &wake, 1);  // a full pipe already wakes the reader
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

// --- ByteRing -----------------------------------------------------------------

namespace {

// Frames of two channels into interleaved pairs, four frames to a vector
// step where the processor has one (SSE2 on every x86-64, NEON on every
// arm64), and AVX2's eight where Linux on x86-64 finds it at run time; the
// frames left over one by one. Loads and stores are unaligned: the channels
// and the ring may lie at any byte.
void interleaveScalar(std::uint8_t* __restrict out, const std::uint8_t* __restrict left,
                      const std::uint8_t* __restrict right, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(out + 8 * i, left + 4 * i, 4);
    std::memcpy(out + 8 * i + 4, right + 4 * i, 4);
  }
}

#if defined(__x86_64__) && defined(__linux__)
#define CORVELA_INTERLEAVE_AVX2 1
__attribute__((target("avx2"))) std::size_t interleaveAvx2(std::uint8_t* out,
                                                             const std::uint8_t* left,
                                                             const std::uint8_t* right,
                                                             std::size_t frames) {
  std::size_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    const __m256 l = _mm256_loadu_ps(reinterpret_cast<const float*>(left + 4 * i));
    const __m256 r = _mm256_loadu_ps(reinterpret_cast<const float*>(right + 4 * i));
    const __m256 low = _mm256_unpacklo_ps(l, r);   // l0 r0 l1 r1 | l4 r4 l5 r5
    const __m256 high = _mm256_unpackhi_ps(l, r);  // l2 r2 l3 r3 | l6 r6 l7 r7
    _mm256_storeu_ps(reinterpret_cast<float*>(out + 8 * i), _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + 8 * i + 32),
                     _mm256_permute2f128_ps(low, high, 0x31));
  }
  return i;
}

const bool kHaveAvx2 = [] {
  __builtin_cpu_init();  // this may run before the run-time library's own initialisers
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void interleaveRun(std::uint8_t* __restrict out, const std::uint8_t* __restrict left,
                   const std::uint8_t* __restrict right, std::size_t frames) {
  std::size_t i = 0;
#if defined(CORVELA_INTERLEAVE_AVX2)
  if (kHaveAvx2) i = interleaveAvx2(out, left, right, frames);
#endif
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128 l = _mm_loadu_ps(reinterpret_cast<const float*>(left + 4 * i));
    const __m128 r = _mm_loadu_ps(reinterpret_cast<const float*>(right + 4 * i));
    _mm_storeu_ps(reinterpret_cast<float*>(out + 8 * i), _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(reinterpret_cast<float*>(out + 8 * i + 16), _mm_unpackhi_ps(l, r));
  }
#elif defined(__ARM_NEON)
  for (; i + 4 <= frames; i += 4) {
    float32x4x2_t pair;
    pair.val[0] = vld1q_f32(reinterpret_cast<const float*>(left + 4 * i));
    pair.val[1] = vld1q_f32(reinterpret_cast<const float*>(right + 4 * i));
    vst2q_f32(reinterpret_cast<float*>(out + 8 * i), pair);
  }
#endif
  interleaveScalar(out + 8 * i, left + 4 * i, right + 4 * i, frames - i);
}

}  // namespace

ByteRing::ByteRing(std::size_t minimumCapacity) {
  const std::size_t capacity = nextPowerOfTwo(std::max<std::size_t>(minimumCapacity, 1));
  bytes_ = std::make_unique<std::uint8_t[]>(capacity);  // zeroed: every page touched now
  mask_ = capacity - 1;
}

std::size_t ByteRing::writable() const {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  return capacity() - std::size_t(head - tail);
}

void ByteRing::put(std::size_t offset, const void* data, std::size_t size) {
  const std::size_t at = std::size_t(head_.load(std::memory_order_relaxed) + offset) & mask_;
  const std::size_t first = std::min(size, capacity() - at);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::memcpy(bytes_.get() + at, bytes, first);
  if (size > first) std::memcpy(bytes_.get(), bytes + first, size - first);
}

void ByteRing::putInterleaved(std::size_t offset, const void* left, const void* right,
                              std::size_t frames) {
  constexpr std::size_t kFrame = 2 * sizeof(float);
  const auto* l = static_cast<const std::uint8_t*>(left);
  const auto* r = static_cast<const std::uint8_t*>(right);
  std::size_t at = std::size_t(head_.load(std::memory_order_relaxed) + offset) & mask_;
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t run = std::min(frames - done, (capacity() - at) / kFrame);
    interleaveRun(bytes_.get() + at, l + sizeof(float) * done, r + sizeof(float) * done, run);
    done += run;
    at = (at + kFrame * run) & mask_;
    if (done < frames && run == 0) {
      // The frame across the end of the memory: its bytes go on at the start.
      std::uint8_t pair[kFrame];
      std::memcpy(pair, l + sizeof(float) * done, sizeof(float));
      std::memcpy(pair + sizeof(float), r + sizeof(float) * done, sizeof(float));
      for (std::size_t b = 0; b < kFrame; ++b) bytes_[(at + b) & mask_] = pair[b];
      at = (at + kFrame) & mask_;
      ++done;
    }
  }
}

void ByteRing::publish(std::size_t size) {
  head_.store(head_.load(std::memory_order_relaxed) + size, std::memory_order_release);
}

std::size_t ByteRing::readable() const {
  return std::size_t(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed));
}

const std::uint8_t* ByteRing::front(std::size_t* contiguous) const {
  const std::size_t at = std::size_t(tail_.load(std::memory_order_relaxed)) & mask_;
  *contiguous = std::min(readable(), capacity() - at);
  return bytes_.get() + at;
}

void ByteRing::release(std::size_t size) {
  tail_.store(tail_.load(std::memory_order_relaxed) + size, std::memory_order_release);
}

// --- CaptureStream -------------------------------------------------------------

CaptureStreamFormat captureStreamFormat(const AudioStreamBasicDescription* announced) {
  CaptureStreamFormat format;
  if (announced == nullptr) return format;
  const std::uint32_t bytesPerFrame =
      announced->mChannelsPerFrame * (announced->mBitsPerChannel / 8);
  if (announced->mSampleRate >= 1.0 && announced->mSampleRate <= 1e6 && bytesPerFrame > 0 &&
      bytesPerFrame <= 1024) {
    format.sampleRate = announced->mSampleRate;
    format.bytesPerFrame = bytesPerFrame;
    format.channels = announced->mChannelsPerFrame;
    format.encoding = isSigned16Format(*announced) ? SampleEncoding::s16 : SampleEncoding::f32;
  }
  return format;
}

CaptureStream::CaptureStream(int fd, CaptureStreamFormat format, double bufferSeconds)
    : fd_(fd),
      format_(format),
      ring_(std::size_t(std::ceil(bufferSeconds * format.sampleRate)) * format.bytesPerFrame),
      timeline_(format.sampleRate, 1e9),
      converter_(format.sampleRate, format.systemChannels()),
      encoded_(std::size_t(format.channels) * FormatConverter::kMaxBlockFrames) {
  makePipe(writerWake_, true);
  makePipe(failureWake_, true);
  direct_ = openNonBlockingOutput(fd);
  // The writer sleeps in a read of its wake pipe; the producer's end stays
  // non-blocking, so that waking never makes it wait.
  if (writerWake_[0] >= 0) {
    ::fcntl(writerWake_[0], F_SETFL, ::fcntl(writerWake_[0], F_GETFL) & ~O_NONBLOCK);
  }
  if (format.microphone) prepareMicrophoneSlot();
}

CaptureStream::~CaptureStream() {
  if (writerThread_.joinable()) {
    inputEnded_.store(true);
    abandoned_.store(true);
    wakeWriter();
    writerThread_.join();
  }
  closePipe(writerWake_);
  closePipe(failureWake_);
  closeNonBlockingOutput(direct_);
}

bool CaptureStream::startWriter() {
  if (writerWake_[0] < 0 || failureWake_[0] < 0) return false;
  writerThread_ = std::thread(&CaptureStream::writerLoop, this);
  return true;
}

void CaptureStream::wakeWriter() { wakeThrough(writerWake_[1]); }

// Owed silence goes into the gap queue, at the position of the next block.
// When the queue is full the silence stays owed.
void CaptureStream::publishGap() {
  if (pending_.droppedBytes == 0 && pending_.lostBytes == 0) return;
  const std::uint64_t head = gapHead_.load(std::memory_order_relaxed);
  if (head - gapTail_.load(std::memory_order_acquire) == kGapSlots) return;
  pending_.position = ring_.publishedTotal();
  gaps_[head % kGapSlots] = pending_;
  producedBytes_.fetch_add(pending_.droppedBytes + pending_.lostBytes, std::memory_order_relaxed);
  gapHead_.store(head + 1, std::memory_order_release);
  pending_ = CaptureGap{};
}

void CaptureStream::setHostClock(AudioSystem* clock) {
  clock_ = clock;
  if (clock != nullptr) {
    hostFrequency_ = clock->AudioGetHostClockFrequency();
    timeline_ = CaptureTimeline(format_.sampleRate, hostFrequency_);
  }
}

void CaptureStream::markRunning(std::uint64_t hostTime) {
  origin_.store(hostTime, std::memory_order_release);
}

void CaptureStream::restartTimeline(std::uint64_t startHostTime) {
  timeline_.restart(startHostTime);
}

void CaptureStream::setTapBuffers(TapBufferRange range) {
  // The shape before the range: a block that sees the new range sees its shape.
  tapShape_.store(range.shape, std::memory_order_relaxed);
  tapRange_.store(std::uint64_t(range.first & 0xFFFF) | std::uint64_t(range.count & 0xFFFF) << 16 |
                      std::uint64_t(range.listSize) << 32,
                  std::memory_order_release);
}

TapBufferRange CaptureStream::tapRange() const {
  const std::uint64_t packed = tapRange_.load(std::memory_order_acquire);
  return {std::uint32_t(packed & 0xFFFF), std::uint32_t((packed >> 16) & 0xFFFF),
          std::uint32_t(packed >> 32), tapShape_.load(std::memory_order_relaxed)};
}

void CaptureStream::setBlockDuration(std::uint32_t milliseconds) {
  blockBytes_ = std::size_t(std::llround(double(milliseconds) * format_.sampleRate / 1000.0)) *
                format_.bytesPerFrame;
}

void CaptureStream::setSourceFormat(double sampleRate, std::uint32_t channels,
                                    SampleEncoding encoding, bool ioIdle) {
  // With a microphone every block is converted: its frames gain a channel.
  const bool differs = sampleRate != format_.sampleRate || channels != format_.systemChannels() ||
                       encoding != format_.encoding || format_.microphone;
  if (differs) converter_.prepare(sampleRate, ioIdle);
  sourceRate_.store(sampleRate, std::memory_order_relaxed);
  sourceConverted_.store(differs, std::memory_order_relaxed);
  sourceGeneration_.fetch_add(1, std::memory_order_release);
}

// A new source format starts the converter over, between two blocks. The
// device's sample times are then in frames of the source's rate: the
// stream's timeline counts them in its own from here.
void CaptureStream::takeSourceFormat() {
  const std::uint32_t generation = sourceGeneration_.load(std::memory_order_acquire);
  if (generation == appliedGeneration_) return;
  appliedGeneration_ = generation;
  const bool wasConverting = converting_;
  converting_ = sourceConverted_.load(std::memory_order_relaxed);
  if (converting_ != wasConverting) timeline_.restart(0);
  if (converting_) converter_.restart();
  convertedIn_ = 0;
  convertedOut_ = 0;
  haveSourceSample_ = false;
  windowOpen_ = false;
}

double CaptureStream::measuredSourceRate() const {
  const std::uint64_t packed = measuredRate_.load(std::memory_order_acquire);
  const std::uint32_t generation = std::uint32_t(packed >> 32);
  if (generation != sourceGeneration_.load(std::memory_order_acquire)) return 0.0;
  return double(std::uint32_t(packed));
}

// Counts the frames that arrive per second of host time, over windows of a
// few seconds. The device's sample time counts them where it is given, lost
// input included; without it the blocks' frames count, and lost input
// starts the window over. A block without a host time starts it over too.
void CaptureStream::countSourceFrames(const BlockTimes& times, std::size_t frames, bool lost) {
  const bool bySample = times.sampleValid;
  if (!times.hostValid || (lost && !bySample) || (windowOpen_ && bySample != windowBySample_) ||
      (windowOpen_ && bySample && times.sampleTime < windowStartSample_)) {
    windowOpen_ = false;
    if (!times.hostValid) return;
  }
  if (!windowOpen_) {
    windowOpen_ = true;
    windowBySample_ = bySample;
    windowStart_ = times.hostTime;
    windowStartSample_ = times.sampleTime;
    windowFrames_ = 0;
  } else if (times.hostTime > windowStart_) {
    const double seconds = double(times.hostTime - windowStart_) / hostFrequency_;
    if (seconds >= kRateWindowSeconds) {
      const double counted = bySample ? times.sampleTime - windowStartSample_ : windowFrames_;
      const double rate = std::clamp(counted / seconds, 0.0, 4e9);
      measuredRate_.store(std::uint64_t(appliedGeneration_) << 32 |
                              std::uint64_t(std::llround(rate)),
                          std::memory_order_release);
      windowStart_ = times.hostTime;
      windowStartSample_ = times.sampleTime;
      windowFrames_ = 0;
    }
  }
  windowFrames_ += double(frames);
}

namespace {

// Whether a block holds anything but zeros (of either sign).
bool holdsSound(const TapBuffers& tap) {
  for (std::uint32_t b = 0; b < tap.count; ++b) {
    const auto* bytes = static_cast<const unsigned char*>(tap.buffers[b].mData);
    if (bytes == nullptr) continue;
    const std::size_t size = tap.buffers[b].mDataByteSize;
    std::size_t i = 0;
    for (; i + sizeof(float) <= size; i += sizeof(float)) {
      float sample;
      std::memcpy(&sample, bytes + i, sizeof sample);
      if (sample != 0.0f) return true;
    }
    for (; i < size; ++i) {
      if (bytes[i] != 0) return true;
    }
  }
  return false;
}

}  // namespace

void CaptureStream::pushBlock(const AudioBufferList* input, const AudioTimeStamp* inputTime) {
  callbacks_.fetch_add(1, std::memory_order_relaxed);
  if (!firstLayoutReady_.load(std::memory_order_relaxed)) {
    firstLayout_ = snapshotOf(input);
    firstLayoutReady_.store(true, std::memory_order_release);
  }
  if (input == nullptr || input->mNumberBuffers == 0) return;
  // Only the tap's buffers: a headset's microphone may share the list.
  const TapBuffers tap = tapBuffersOf(input, tapRange());
  takeSourceFormat();
  if (tap.count == 0) {
    silenceForUnknownList(input, inputTime);
    return;
  }
  if (format_.microphone) {
    if (holdsSound(tap)) {
      soundBlocks_.fetch_add(1, std::memory_order_relaxed);
      audioArrived_.store(true, std::memory_order_release);
    }
  } else if (!audioArrived_.load(std::memory_order_relaxed) && holdsSound(tap)) {
    audioArrived_.store(true, std::memory_order_release);
  }
  const AudioBuffer& first = tap.buffers[0];
  const AudioBuffer* second = nullptr;
  SourceBlock source;  // what the converter takes, when the tap's format changed
  std::size_t bytes = 0;
  std::size_t frames = 0;  // as written
  // The frame as written: one buffer goes out as delivered, two as
  // interleaved 32-bit float pairs, whatever the announced format says; a
  // converted block in the announced format.
  std::uint32_t frameBytes = format_.bytesPerFrame;
  // The frames as the source delivers them, for the rate guard.
  std::size_t sourceFrames = 0;
  // Where the converter stood before this block, to place its output in host time.
  const double convertedInBefore = convertedIn_;
  const double convertedOutBefore = convertedOut_;
  if (converting_) {
    source = sourceBlockOf(tap.buffers, tap.count);
    if (source.frames == 0) return;
    // Converted here, whether the block then goes out or not, so that the
    // audio after a dropped block lies where it belongs.
    frames = converter_.convert(source);
    sourceFrames = source.frames;
    convertedIn_ += double(source.frames);
    convertedOut_ += double(frames);
    bytes = frames * format_.bytesPerFrame;
  } else if (tap.count == 1) {
    if (first.mData == nullptr || first.mDataByteSize == 0) return;
    bytes = first.mDataByteSize;
    frames = bytes / format_.bytesPerFrame;
    sourceFrames = frames;
  } else {
    // Further buffers are ignored: the tap is stereo, and the stream carries
    // two channels. The shorter buffer bounds the frames, so that neither is
    // read past its end.
    second = &tap.buffers[1];
    if (first.mData == nullptr || second->mData == nullptr) return;
    frames = std::min(first.mDataByteSize, second->mDataByteSize) / sizeof(float);
    if (frames == 0) return;
    frameBytes = 2 * sizeof(float);
    bytes = frames * frameBytes;
    sourceFrames = frames;
  }

  pending_.frameBytes = frameBytes;

  // Input the system lost shows as a block that starts later than the
  // stream has got to. Its silence comes in whole frames of the layout being
  // written, so that the channels stay in place after it.
  if (!timeline_.hasOrigin()) timeline_.setOrigin(origin_.load(std::memory_order_acquire));
  BlockTimes times;
  if (inputTime != nullptr) {
    times.sampleValid = (inputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0;
    times.sampleTime = inputTime->mSampleTime;
    times.hostValid = (inputTime->mFlags & kAudioTimeStampHostTimeValid) != 0;
    times.hostTime = inputTime->mHostTime;
  }
  const BlockTimes sourceTimes = times;
  if (format_.microphone) {
    noteBlockStart(sourceTimes, sourceFrames, convertedOutBefore / converter_.outputPerInput() -
                                                  convertedInBefore);
  }
  if (converting_ && times.sampleValid) {
    // The device counts frames of the source's rate; the stream's timeline
    // counts its own. A contiguous source stays contiguous, and a jump
    // keeps its length in time.
    const double jump = haveSourceSample_ ? times.sampleTime - nextSourceSample_ : 0.0;
    const double scaled = haveSourceSample_ ? nextScaledSample_ + jump * converter_.outputPerInput()
                                            : times.sampleTime * converter_.outputPerInput();
    nextSourceSample_ = times.sampleTime + double(source.frames);
    nextScaledSample_ = scaled + double(frames);
    haveSourceSample_ = true;
    times.sampleTime = scaled;
  }
  const std::uint64_t now =
      inputTime != nullptr && !times.hostValid && clock_ != nullptr
          ? clock_->AudioGetCurrentHostTime()
          : 0;
  const std::uint64_t lostFrames = timeline_.silenceBefore(times, frames, now);
  pending_.lostBytes += lostFrames * frameBytes;
  countSourceFrames(sourceTimes, sourceFrames, lostFrames != 0);

  // No room: the block becomes silence, written once the reader takes data
  // again. The silence owed joins the gap queue only in front of a block
  // that fits, so one stall makes one gap.
  // Once a block was dropped, the next ones are too until the writer has
  // taken something out of the ring: a smaller block that would still fit
  // in the room left would only chop the silence into pieces.
  const bool stalled = pending_.droppedBytes != 0 && ring_.releasedTotal() == stallReleased_;
  if (stalled || ring_.writable() < bytes) {
    if (pending_.droppedBytes == 0) stallReleased_ = ring_.releasedTotal();
    pending_.droppedBytes += bytes;
    return;
  }
  publishGap();
  if (pending_.droppedBytes != 0 || pending_.lostBytes != 0) {
    pending_.droppedBytes += bytes;
    return;
  }
  if (format_.microphone) pushAnchor();
  if (converting_) {
    const float* samples =
        format_.microphone ? withMicrophoneSlot(converter_.output(), frames) : converter_.output();
    ring_.put(0, encodeSamples(samples, frames * format_.channels, format_.encoding, encoded_.data()),
              bytes);
  } else if (second == nullptr) {
    ring_.put(0, first.mData, bytes);
  } else {
    ring_.putInterleaved(0, first.mData, second->mData, frames);
  }
  ring_.publish(bytes);
  producedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  // Less than a block since the last hand-over: it waits in the ring for
  // the next (an awake writer still takes it on its own).
  // What is beyond a block counts towards the next, so that hand-overs come
  // once per block on average whatever the size of the calls.
  gathered_ += bytes;
  if (gathered_ < blockBytes_) return;
  gathered_ = blockBytes_ != 0 ? gathered_ % blockBytes_ : 0;
  // Pairs with the writer's fence: either it sees the bytes, or we see it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!writerSleeping_.load()) return;
  if (writeDirectly()) return;
  if (writerSleeping_.exchange(false)) wakeWriter();
}

// A list shaped otherwise than the located layout: which of its buffers
// carry the tap is unknown, so its time becomes silence (told as audio the
// system lost), and the main thread, seeing the count move, locates the
// buffers again. The next block starts a new stretch of the timeline.
void CaptureStream::silenceForUnknownList(const AudioBufferList* input,
                                          const AudioTimeStamp* inputTime) {
  unknownLists_.fetch_add(1, std::memory_order_release);
  const AudioBuffer& first = input->mBuffers[0];
  if (first.mNumberChannels == 0) return;
  const double sourceFrames = double(first.mDataByteSize / (first.mNumberChannels * sizeof(float)));
  const auto frames = std::uint64_t(
      std::llround(converting_ ? sourceFrames * converter_.outputPerInput() : sourceFrames));
  if (!timeline_.hasOrigin()) timeline_.setOrigin(origin_.load(std::memory_order_acquire));
  BlockTimes times;
  times.hostValid = inputTime != nullptr && (inputTime->mFlags & kAudioTimeStampHostTimeValid) != 0;
  times.hostTime = times.hostValid ? inputTime->mHostTime : 0;
  const std::uint64_t now =
      !times.hostValid && clock_ != nullptr ? clock_->AudioGetCurrentHostTime() : 0;
  pending_.frameBytes = format_.bytesPerFrame;
  pending_.lostBytes += (timeline_.silenceBefore(times, frames, now) + frames) * format_.bytesPerFrame;
  timeline_.restart(0);
  haveSourceSample_ = false;
  windowOpen_ = false;
  // The silence goes out now, unless a reader's stall holds the output back:
  // lists of another shape may go on for a while.
  if (pending_.droppedBytes != 0) return;
  publishGap();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (writerSleeping_.exchange(false)) wakeWriter();
}

// With the writer asleep, nothing but this block waits in the ring: it goes
// to standard output from here, as far as the output takes it without
// waiting. True when the ring is empty afterwards; otherwise the writer,
// woken, writes the rest.
bool CaptureStream::writeDirectly() {
  if (direct_.fd < 0 || directFailed_ || failed_.load(std::memory_order_relaxed) ||
      abandoned_.load(std::memory_order_relaxed)) {
    return false;
  }
  // Silence in the gap queue goes out first, and only the writer writes it.
  if (gapHead_.load(std::memory_order_relaxed) != gapTail_.load(std::memory_order_acquire)) {
    return false;
  }
  bool expected = false;
  if (!consuming_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
  for (;;) {
    std::size_t contiguous = 0;
    const std::uint8_t* data = ring_.front(&contiguous);
    if (contiguous == 0) break;
    const long written = writeWithoutWaiting(direct_, data, contiguous);
    if (written <= 0) {
      // A failed output is the writer's to find and report, in its own write.
      directFailed_ = written < 0;
      break;
    }
    ring_.release(std::size_t(written));
    deliveredBytes_.fetch_add(std::uint64_t(written));
  }
  const bool empty = ring_.readable() == 0;
  consuming_.store(false, std::memory_order_release);
  if (empty) directBlocks_.fetch_add(1, std::memory_order_relaxed);
  return empty;
}

void CaptureStream::endInput() {
  // No IO procedure call uses it any more: closed now, it no longer keeps
  // the reader from seeing the end of the stream once standard output closes.
  closeNonBlockingOutput(direct_);
  publishGap();
  inputEnded_.store(true, std::memory_order_seq_cst);
  wakeWriter();
}

bool CaptureStream::waitUntilWritten(double seconds) {
  if (!writerThread_.joinable()) return undeliveredBytes() == 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(std::int64_t(seconds * 1e6));
  while (!writerDone_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
  writerThread_.join();
  return !failed_.load() && undeliveredBytes() == 0;
}

void CaptureStream::abandon() {
  abandoned_.store(true);
  if (writerThread_.joinable()) writerThread_.detach();
}

std::uint64_t CaptureStream::undeliveredBytes() const {
  const std::uint64_t owed = pending_.droppedBytes + pending_.lostBytes;
  return producedBytes_.load() + owed - deliveredBytes_.load();
}

double CaptureStream::secondsOf(std::uint64_t bytes) const {
  return double(bytes) / format_.bytesPerFrame / format_.sampleRate;
}

bool CaptureStream::writeOut(const void* data, std::size_t size) {
  if (abandoned_.load()) return false;
  if (!writeAll(fd_, data, size)) {
    error_.store(errno);
    failed_.store(true, std::memory_order_release);
    wakeThrough(failureWake_[1]);
    return false;
  }
  deliveredBytes_.fetch_add(size);
  return true;
}

void CaptureStream::reportGap(std::uint64_t index, const CaptureGap& gap) {
  std::lock_guard lock(reportMutex_);
  if (index < reportedGaps_) return;
  reportedGaps_ = index + 1;
  printGapLines(gap);
}

void CaptureStream::reportOwedSilence() {
  std::lock_guard lock(reportMutex_);
  // Gaps from the writer's position on stay in their slots until it passes
  // them, and it passes a gap only after reporting it.
  const std::uint64_t head = gapHead_.load(std::memory_order_acquire);
  for (; reportedGaps_ < head; ++reportedGaps_) printGapLines(gaps_[reportedGaps_ % kGapSlots]);
}

void CaptureStream::printGapLines(const CaptureGap& gap) {
  if (abandoned_.load()) return;
  const double bytesPerSecond = double(gap.frameBytes) * format_.sampleRate;
  // A loss shorter than the line's hundredths (a few frames of a server's
  // jitter) is still written as silence, but not told: "0.00 s" says nothing.
  constexpr double kShortestToldSeconds = 0.01 - 1e-9;
  if (gap.lostBytes != 0 && double(gap.lostBytes) / bytesPerSecond >= kShortestToldSeconds) {
    writeStderrLine("info: " + secondsText(double(gap.lostBytes) / bytesPerSecond) +
                    " s of audio lost by the audio system; silence written in its place\n");
  }
  if (gap.droppedBytes != 0) {
    writeStderrLine("info: " + secondsText(double(gap.droppedBytes) / bytesPerSecond) +
                    " s of audio dropped (standard output not read in time); silence written "
                    "in its place\n");
  }
}

// The writer waits its turn only while the IO procedure writes one block
// without waiting.
void CaptureStream::takeConsumerTurn() {
  bool expected = false;
  while (!consuming_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
    expected = false;
    std::this_thread::yield();
  }
}

bool CaptureStream::writerSeesInputEnded() {
  if (writerReadHook) writerReadHook();
  return inputEnded_.load(std::memory_order_seq_cst);
}

std::size_t CaptureStream::writerSeesReadable() {
  if (writerReadHook) writerReadHook();
  return ring_.readable();
}

bool CaptureStream::writerSeesGap(std::uint64_t gapTail) {
  if (writerReadHook) writerReadHook();
  return gapTail != gapHead_.load(std::memory_order_seq_cst);
}

// One write of silence or audio, in stream order, on the writer's turn.
CaptureStream::WriterStep CaptureStream::writeWhatIsThere(bool inputEnded) {
  static const std::uint8_t kSilence[kWriteChunkBytes] = {};
  // The ring before the gaps: a gap published before these bytes is then visible too.
  std::size_t readable = writerSeesReadable();
  const std::uint64_t gapTail = gapTail_.load(std::memory_order_relaxed);
  const bool haveGap = writerSeesGap(gapTail);
  const std::uint64_t at = ring_.releasedTotal();
  if (haveGap) {
    const CaptureGap gap = gaps_[gapTail % kGapSlots];
    if (gap.position == at) {
      std::uint64_t left = gap.droppedBytes + gap.lostBytes;
      while (left > 0) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(left, kWriteChunkBytes));
        if (!writeOut(kSilence, size)) return WriterStep::failed;
        left -= size;
      }
      reportGap(gapTail, gap);
      gapTail_.store(gapTail + 1, std::memory_order_release);
      return WriterStep::wrote;
    }
    readable = std::min<std::size_t>(readable, std::size_t(gap.position - at));
  }
  if (readable > 0 && format_.microphone) return writeWithMicrophone(readable, inputEnded);
  if (readable > 0) {
    std::size_t contiguous = 0;
    const std::uint8_t* data = ring_.front(&contiguous);
    const std::size_t size = std::min({readable, contiguous, kWriteChunkBytes});
    if (!writeOut(data, size)) return WriterStep::failed;
    ring_.release(size);
    return WriterStep::wrote;
  }
  return !haveGap && inputEnded ? WriterStep::finished : WriterStep::idle;
}

void CaptureStream::writerLoop() {
  for (;;) {
    if (failed_.load() || abandoned_.load()) break;
    // The end of input before the ring: input ends only after the last block
    // and gap were published, so once it reads as ended, an empty ring and
    // gap queue really are the end. Read the other way round, a last block
    // published between the two reads would be left behind.
    const bool inputEnded = writerSeesInputEnded();
    takeConsumerTurn();
    const WriterStep step = writeWhatIsThere(inputEnded);
    consuming_.store(false, std::memory_order_release);
    if (step == WriterStep::wrote) continue;
    if (step == WriterStep::awaitingMicrophone) {
      awaitMicrophone();
      continue;
    }
    if (step != WriterStep::idle) break;

    // Asleep until woken: the producer writes a byte only when it sees the
    // flag and standard output did not take its block at once, the main
    // thread when the input ends. A byte left over from a wake-up that was
    // not needed only makes the next sleep return at once.
    writerSleeping_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writerSeesReadable() == 0 && !writerSeesGap(gapTail_.load()) && !writerSeesInputEnded()) {
      char wake[64];
      (void)!::read(writerWake_[0], wake, sizeof wake);
      writerWakeUps_.fetch_add(1, std::memory_order_relaxed);
    }
    writerSleeping_.store(false);
  }
  writerDone_.store(true);
}

bool deactivateIOProcRecord(IOProcRecord& record, double seconds) {
  // Sequentially consistent on both sides: a call either sees the record
  // inactive, or is seen in flight here.
  record.active.store(false, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(std::int64_t(seconds * 1e6));
  while (record.inFlight.load(std::memory_order_seq_cst) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

OSStatus captureRecordIOProc(AudioObjectID, const AudioTimeStamp*,
                             const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                             AudioBufferList*, const AudioTimeStamp*, void* inClientData) {
  auto* record = static_cast<IOProcRecord*>(inClientData);
  if (record == nullptr) return 0;
  record->inFlight.fetch_add(1, std::memory_order_seq_cst);
  if (record->active.load(std::memory_order_seq_cst) && record->stream != nullptr) {
    record->stream->pushBlock(inInputData, inInputTime);
  }
  record->inFlight.fetch_sub(1, std::memory_order_release);
  return 0;
}

OSStatus captureIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                       const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*,
                       void* inClientData) {
  auto* stream = static_cast<CaptureStream*>(inClientData);
  if (stream != nullptr) stream->pushBlock(inInputData, inInputTime);
  return 0;
}

}  // namespace corvela
