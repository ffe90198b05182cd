// The microphone's channel in the capture stream. The IO thread writes each
// block's frames with the microphone's slot empty and notes where the block
// lies in host time; the writer, which runs behind it, fills the slot from
// the microphone channel for the host times of the frames it writes. The
// microphone's blocks arrive on their own thread at their own moments, so
// the writer may wait a little for audio that has not arrived yet, but
// never longer than the hold: the system audio is never held back for long
// by the microphone.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "capture/realtime/capture_stream.h"

namespace corvela {

namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ByteRing::copyOut(std::size_t offset, void* out, std::size_t size) const {
  const std::size_t at = std::size_t(tail_.load(std::memory_order_relaxed) + offset) & mask_;
  const std::size_t first = std::min(size, capacity() - at);
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::memcpy(bytes, bytes_.get() + at, first);
  if (size > first) std::memcpy(bytes + first, bytes_.get(), size - first);
}

void CaptureStream::prepareMicrophoneSlot() {
  // Every block goes through the converter, which gives the system's
  // channels; the IO thread never writes to standard output itself, since
  // only the writer can fill in the microphone.
  converter_.prepare(format_.sampleRate, true);
  converter_.restart();
  converting_ = true;
  sourceConverted_.store(true, std::memory_order_relaxed);
  closeNonBlockingOutput(direct_);
  widened_.assign(std::size_t(format_.channels) * FormatConverter::kMaxBlockFrames, 0.0f);
  const std::size_t chunkFrames = std::max<std::size_t>(1, kWriteChunkBytes / format_.bytesPerFrame);
  frameScratch_.assign(chunkFrames * format_.bytesPerFrame, 0);
  microphoneScratch_.assign(chunkFrames, 0.0f);
}

void CaptureStream::setMicrophone(MicrophoneChannel* channel, double holdSeconds) {
  microphone_ = channel;
  microphoneHoldSeconds_ = holdSeconds;
}

const float* CaptureStream::withMicrophoneSlot(const float* system, std::size_t frames) {
  const std::uint32_t systemChannels = format_.systemChannels();
  const std::uint32_t channels = format_.channels;
  frames = std::min(frames, FormatConverter::kMaxBlockFrames);
  for (std::size_t f = 0; f < frames; ++f) {
    float* out = widened_.data() + f * channels;
    std::memcpy(out, system + f * systemChannels, systemChannels * sizeof(float));
    out[systemChannels] = 0.0f;
  }
  return widened_.data();
}

void CaptureStream::noteBlockStart(const BlockTimes& times, std::size_t sourceFrames,
                                   double sourceOffset) {
  const double sourceRate = format_.sampleRate / converter_.outputPerInput();
  const double ticksPerSourceFrame = hostFrequency_ / sourceRate;
  double blockHost = 0;
  // A host time that is filled in places the block even unflagged (see the
  // time stamp's contract): it is not proof of lost input, but it is where
  // the block's audio was recorded.
  if (times.hostValid || times.hostTime != 0) {
    blockHost = double(times.hostTime);
  } else if (haveNextBlockHost_) {
    blockHost = nextBlockHost_;
  } else if (clock_ != nullptr) {
    blockHost = double(clock_->AudioGetCurrentHostTime()) - double(sourceFrames) * ticksPerSourceFrame;
  }
  nextBlockHost_ = blockHost + double(sourceFrames) * ticksPerSourceFrame;
  haveNextBlockHost_ = true;
  anchorHost_ = blockHost + sourceOffset * ticksPerSourceFrame;
}

void CaptureStream::pushAnchor() {
  const std::uint64_t head = anchorHead_.load(std::memory_order_relaxed);
  // A full queue keeps the anchors it has: the writer places the frames
  // after them by the rate, which holds for the length of a ring.
  if (head - anchorTail_.load(std::memory_order_acquire) == kAnchorSlots) return;
  anchors_[head % kAnchorSlots] = HostAnchor{ring_.publishedTotal(), anchorHost_};
  anchorHead_.store(head + 1, std::memory_order_release);
}

void CaptureStream::noteAnchor(const HostAnchor& anchor) {
  const double frame = double(anchor.position / format_.bytesPerFrame);
  const double ticksPerFrame = hostFrequency_ / format_.sampleRate;
  constexpr double kOffLineSeconds = 0.05;
  constexpr double kMemorySeconds = 30.0;
  if (!haveAnchor_ || std::fabs(systemFit_.yAt(frame) - anchor.hostTime) >
                          kOffLineSeconds * hostFrequency_) {
    systemFit_ = ClockFit{};
    systemFit_.priorSlope = ticksPerFrame;
    systemFit_.minSpan = 2.0 * format_.sampleRate;
    haveAnchor_ = true;
    lastAnchorFrame_ = frame;
  }
  const double forget = std::exp(-(frame - lastAnchorFrame_) / (kMemorySeconds * format_.sampleRate));
  lastAnchorFrame_ = frame;
  systemFit_.add(frame, anchor.hostTime, 1.0, forget);
}

// Frames from the writer's position: the microphone's slot filled for their
// host times, then written in one piece.
CaptureStream::WriterStep CaptureStream::writeWithMicrophone(std::size_t readable,
                                                             bool inputEnded) {
  const std::uint32_t frameBytes = format_.bytesPerFrame;
  const std::uint64_t at = ring_.releasedTotal();
  // The anchor at or before the position; the frames written stop at the next.
  std::uint64_t tail = anchorTail_.load(std::memory_order_relaxed);
  const std::uint64_t head = anchorHead_.load(std::memory_order_acquire);
  while (tail != head && anchors_[tail % kAnchorSlots].position <= at) {
    noteAnchor(anchors_[tail % kAnchorSlots]);
    ++tail;
  }
  anchorTail_.store(tail, std::memory_order_release);
  std::size_t frames = std::min(readable, frameScratch_.size()) / frameBytes;
  if (tail != head) {
    frames = std::min<std::size_t>(frames, (anchors_[tail % kAnchorSlots].position - at) / frameBytes);
  }
  if (frames == 0) frames = 1;  // a stray partial frame cannot occur; never stand still

  const double ticksPerFrame = hostFrequency_ / format_.sampleRate;
  const double firstHost = haveAnchor_ ? systemFit_.yAt(double(at / frameBytes)) : 0.0;
  if (microphone_ != nullptr && haveAnchor_ && !inputEnded &&
      microphoneLive_.load(std::memory_order_acquire)) {
    // Audio of the microphone for these frames may still be on its way.
    const double arrived = double(microphone_->arrivedUntilHostTime());
    const double needed = firstHost + double(frames) * ticksPerFrame;
    if (arrived < needed) {
      const std::int64_t now = steadyMs();
      if (awaitingSince_ < 0) awaitingSince_ = now;
      if (double(now - awaitingSince_) < microphoneHoldSeconds_ * 1000.0) {
        const double covered = std::floor((arrived - firstHost) / ticksPerFrame);
        if (covered < 1.0) return WriterStep::awaitingMicrophone;
        frames = std::min(frames, std::size_t(covered));
      }
    }
  }
  awaitingSince_ = -1;

  const std::size_t bytes = frames * frameBytes;
  ring_.copyOut(0, frameScratch_.data(), bytes);
  if (microphone_ != nullptr && haveAnchor_) {
    microphone_->fill(firstHost, ticksPerFrame, frames, microphoneScratch_.data(), 1);
  } else {
    std::fill_n(microphoneScratch_.data(), frames, 0.0f);
  }
  const std::uint32_t slot = format_.systemChannels();
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = frameScratch_.data() + f * frameBytes;
    if (format_.encoding == SampleEncoding::s16) {
      const std::int16_t sample = toSigned16(microphoneScratch_[f]);
      std::memcpy(frame + slot * sizeof(std::int16_t), &sample, sizeof sample);
    } else {
      std::memcpy(frame + slot * sizeof(float), &microphoneScratch_[f], sizeof(float));
    }
  }
  if (!writeOut(frameScratch_.data(), bytes)) return WriterStep::failed;
  ring_.release(bytes);
  return WriterStep::wrote;
}

// A short sleep that new system audio (a wake-up) also ends; the
// microphone's audio arrives on a thread that does not wake the writer.
void CaptureStream::awaitMicrophone() {
  pollfd wake{writerWake_[0], POLLIN, 0};
  if (::poll(&wake, 1, 5) > 0) {
    char bytes[64];
    // The wake pipe's read end blocks; only read what poll saw.
    (void)!::read(writerWake_[0], bytes, 1);
  }
}

}  // namespace corvela
