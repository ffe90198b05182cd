#include "capture/realtime/microphone_channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "capture/realtime/clock_fit.h"
#include "capture/realtime/resampler.h"

// How the writer places the microphone: every block's first frame gets a
// ring index (the microphone's frames, counted since construction) and, when
// the block has one, a host time. A segment is a run of blocks without a
// break (a new device, input the device lost); within it, a line fitted
// through (ring index, host time) of its blocks, with older blocks
// forgotten over kFitSeconds, says where each frame was recorded: the fit
// measures the ratio of the two clocks and averages the jitter of the block
// times away. For the stream frame recorded at host time H the writer wants
// the microphone at ring index r(H); the resampler reads the ring and its
// ratio is steered so that its position follows r(H), smoothly (a small
// speed change, never a jump in the audio). An error too large to steer
// away quickly is corrected at once: the resampler starts again at r(H).

namespace corvela {

namespace {

constexpr std::size_t kTimeQueueSize = 4096;  // block times; a power of two
constexpr std::size_t kMaxSegments = 8;
constexpr std::size_t kMaxSoundSpans = 64;
// Stream frames the writer resamples between two ratio updates.
constexpr std::size_t kChunkFrames = 256;
// Room for a chunk and what the resampler may make beyond it (several
// outputs from one input frame when going up).
constexpr std::size_t kScratchFrames = kChunkFrames + 128;
// Blocks older than this weigh 1/e in the fit of a segment's times.
constexpr double kFitSeconds = 30.0;
// Until its blocks span this long, a segment takes the ratio it inherited
// (the nominal rate, or the fit of the segment before it on the same device).
constexpr double kSlopeSpanSeconds = 2.0;
// The steering takes this long to remove an error, at most kMaxSteer faster
// or slower than the measured ratio (a pitch change nobody hears).
constexpr double kSteerSeconds = 2.0;
constexpr double kMaxSteer = 0.005;
// A larger placement error is corrected at once.
constexpr double kJumpSeconds = 0.010;
// A block whose host time lies this far off its segment's line starts a new
// segment: the device lost input, or its timeline was reset.
constexpr double kOutlierSeconds = 0.050;
// Audio kept behind the next frame to fill, for a writer that asks for a
// moment a little in the past.
constexpr double kKeepSeconds = 0.5;
// A sample time this far off the end of the block before is a break.
constexpr double kSampleJumpFrames = 0.5;

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

std::size_t powerOfTwoAtLeast(double frames) {
  std::size_t size = 1024;
  while (double(size) < frames) size *= 2;
  return size;
}

// The first and one past the last non-zero sample of n (negative zero is
// zero); n and n when all are zero. Compares bytes first, which is fast
// everywhere, the sanitizers' builds included.
constexpr std::size_t kZeroRun = 1024;
const float kZeros[kZeroRun] = {};

std::size_t firstNonZero(const float* samples, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kZeroRun) {
    const std::size_t take = std::min(kZeroRun, n - at);
    if (std::memcmp(samples + at, kZeros, take * sizeof(float)) == 0) continue;
    for (std::size_t k = at; k < at + take; ++k) {
      if (samples[k] != 0.0f) return k;
    }
  }
  return n;
}

std::size_t endOfNonZero(const float* samples, std::size_t n) {
  for (std::size_t end = n; end > 0;) {
    const std::size_t take = std::min(kZeroRun, end);
    const std::size_t at = end - take;
    if (std::memcmp(samples + at, kZeros, take * sizeof(float)) != 0) {
      for (std::size_t k = end; k > at; --k) {
        if (samples[k - 1] != 0.0f) return k;
      }
    }
    end = at;
  }
  return 0;
}

void writeZeros(float* out, std::size_t stride, std::size_t frames) {
  if (stride == 1) {
    std::memset(out, 0, frames * sizeof(float));
    return;
  }
  for (std::size_t k = 0; k < frames; ++k) out[k * stride] = 0.0f;
}

struct BlockTime {
  std::uint64_t ringIndex = 0;  // of its first frame
  std::uint32_t frames = 0;
  std::uint32_t epoch = 0;      // startInput calls before it
  double inputRate = 0;
  std::uint32_t lookahead = 0;  // the resampler's for that rate, in input frames
  bool hostValid = false;
  bool breakBefore = false;     // the device lost input, or blocks were dropped
  std::uint32_t soundStart = 0;  // its first and one past its last non-zero frame
  std::uint32_t soundEnd = 0;
  double hostTime = 0;          // correction included
};

struct Segment {
  std::uint64_t id = 0;
  std::uint32_t epoch = 0;
  double inputRate = 0;
  std::uint32_t lookahead = 0;
  std::uint64_t ringStart = 0;
  std::uint64_t ringEnd = 0;  // one past its newest frame
  bool timed = false;         // has a block with a host time
  double hostBase = 0;        // host time of its first frame as the first timed block put it
  // Host time - hostBase on ring index - ringStart, in host ticks per frame.
  ClockFit fit;

  double slope() const { return fit.slope(); }
  double hostAt(double ringIndex) const {
    return hostBase + fit.yAt(ringIndex - double(ringStart));
  }
  double indexAt(double host) const { return double(ringStart) + fit.xAt(host - hostBase); }
  void add(std::uint64_t ringIndex, std::uint32_t frames, double host, double hostFrequency) {
    const double x = double(ringIndex - ringStart);
    if (!timed) {
      timed = true;
      hostBase = host - x * fit.priorSlope;
    }
    const double forget = std::exp(-double(frames) * slope() / hostFrequency / kFitSeconds);
    fit.add(x, host - hostBase, double(frames), forget);
  }
};

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Where the microphone is for a host time: a segment and a ring index in
// it, or none (then `nextHost` is where the next segment starts).
struct Place {
  Segment* segment = nullptr;
  double index = 0;
  double end = 0;  // one past the segment's frames known so far
  double nextHost = std::numeric_limits<double>::infinity();
  const Segment* after = nullptr;  // with no segment: the one whose audio ended before
};

}  // namespace

struct MicrophoneChannel::State {
  State(double rate, double frequency, double bufferSeconds)
      : streamRate(rate), hostFrequency(frequency > 0 ? frequency : 1e9) {
    ringSize = powerOfTwoAtLeast(std::max(1.0, bufferSeconds) * Resampler::kMaxRate);
    ring.reset(new float[ringSize]);
    times.reset(new BlockTime[kTimeQueueSize]);
    for (auto& slot : retired) slot.store(nullptr);
  }

  const double streamRate;
  const double hostFrequency;

  // Shared by the IO thread (producer) and the writer (consumer).
  std::unique_ptr<float[]> ring;
  std::size_t ringSize = 0;
  std::unique_ptr<BlockTime[]> times;
  std::atomic<std::uint64_t> timesWritten{0};
  std::atomic<std::uint64_t> timesRead{0};
  std::atomic<std::uint64_t> released{0};  // ring frames the writer no longer needs

  // The IO thread's own; the main thread sets them while no call can run.
  std::uint32_t epoch = 0;
  double inputRate = 0;
  std::uint32_t lookahead = 0;
  std::uint64_t written = 0;
  bool sampleKnown = false;
  double sampleEnd = 0;
  bool dropped = false;
  std::atomic<std::int64_t> hostCorrection{0};

  // Resamplers go from the main thread to the writer and back, so that
  // neither the writer's fill nor its rate changes allocate.
  double publishedRate = 0;
  std::uint32_t publishedLookahead = 0;
  std::atomic<Resampler*> incoming{nullptr};
  std::atomic<Resampler*> retired[8];

  std::atomic<std::uint32_t> startedEpoch{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> soundBlocks{0};
  std::atomic<std::uint64_t> missingFrames{0};
  std::atomic<double> placementError{0.0};

  // The writer's own.
  Segment segments[kMaxSegments];
  std::size_t segmentCount = 0;
  std::uint64_t nextSegmentId = 1;
  std::uint32_t writerEpoch = 0;
  std::uint64_t knownEnd = 0;
  Span spans[kMaxSoundSpans];
  std::size_t spanCount = 0;
  Resampler* resampler = nullptr;
  std::uint64_t nominalStep = 0;  // the resampler's position arithmetic, mirrored
  std::uint64_t denominator = 1;
  std::uint64_t step = 0;
  bool aligned = false;
  std::uint64_t alignedSegment = 0;
  std::uint64_t base = 0;  // ring index of the resampler's input frame 0
  std::uint64_t fed = 0;   // ring index of the next frame it takes
  std::uint64_t index = 0; // its next output's position: base + index + numerator / denominator
  std::uint64_t numerator = 0;
  float scratch[kScratchFrames] = {};
  std::size_t pending = 0;  // outputs made and not yet written, at the front of scratch
  double lastError = 0;     // microphone frames

  // --- writer helpers ---
  void drain();
  void consume(const BlockTime& block);
  void addSound(std::uint64_t start, std::uint64_t end);
  std::uint64_t nextSound(std::uint64_t from) const;
  double segmentEnd(std::size_t k) const {
    return double(k + 1 < segmentCount ? segments[k + 1].ringStart : segments[k].ringEnd);
  }
  Place locate(double host);
  Resampler* resamplerFor(double rate);
  void retire(Resampler* old);
  std::size_t look() const {
    return step == denominator && numerator == 0 ? 0 : resampler->lookaheadFrames();
  }
  double nextPosition() const {
    return double(base) + double(index) + double(numerator) / double(denominator) -
           double(pending) * double(step) / double(denominator);
  }
  void advance(std::uint64_t outputs);
  void feed(std::uint64_t to, bool keep);
  void setRatio(double micFramesPerFrame);
  bool realign(const Place& at, double micFramesPerFrame);
  std::size_t produce(std::size_t wanted, std::uint64_t limit);
  void silence(float* out, std::size_t stride, std::size_t frames, bool missing);
  void release(double nextHost);
};

void MicrophoneChannel::State::drain() {
  std::uint64_t next = timesRead.load(std::memory_order_relaxed);
  const std::uint64_t last = timesWritten.load(std::memory_order_acquire);
  for (; next < last; ++next) consume(times[next & (kTimeQueueSize - 1)]);
  timesRead.store(next, std::memory_order_release);
}

void MicrophoneChannel::State::consume(const BlockTime& block) {
  const bool fresh = segmentCount == 0 || block.epoch != writerEpoch;
  Segment* last = segmentCount > 0 ? &segments[segmentCount - 1] : nullptr;
  bool split = fresh || block.breakBefore || last->ringEnd != block.ringIndex;
  if (!split && block.hostValid && last->timed) {
    const double off = block.hostTime - last->hostAt(double(block.ringIndex));
    split = std::fabs(off) > kOutlierSeconds * hostFrequency;
  }
  if (split) {
    // The same device keeps its measured ratio across a break.
    const double slope = fresh || block.inputRate != last->inputRate
                             ? hostFrequency / block.inputRate
                             : last->slope();
    if (segmentCount == kMaxSegments) {
      std::move(segments + 1, segments + kMaxSegments, segments);
      --segmentCount;
    }
    Segment& made = segments[segmentCount++];
    made = Segment{};
    made.id = nextSegmentId++;
    made.epoch = block.epoch;
    made.inputRate = block.inputRate;
    made.lookahead = block.lookahead;
    made.ringStart = block.ringIndex;
    made.fit.priorSlope = slope;
    made.fit.minSpan = kSlopeSpanSeconds * block.inputRate;
    if (fresh) writerEpoch = block.epoch;
  }
  Segment& segment = segments[segmentCount - 1];
  segment.ringEnd = block.ringIndex + block.frames;
  knownEnd = segment.ringEnd;
  if (block.hostValid) segment.add(block.ringIndex, block.frames, block.hostTime, hostFrequency);
  if (block.soundEnd > block.soundStart) {
    addSound(block.ringIndex + block.soundStart, block.ringIndex + block.soundEnd);
  }
}

void MicrophoneChannel::State::addSound(std::uint64_t start, std::uint64_t end) {
  if (spanCount > 0 && spans[spanCount - 1].end >= start) {
    spans[spanCount - 1].end = std::max(spans[spanCount - 1].end, end);
  } else if (spanCount == kMaxSoundSpans) {
    // Out of room: the newest span grows over the silence between, which
    // only costs the writer its shortcut there.
    spans[spanCount - 1].end = end;
  } else {
    spans[spanCount++] = Span{start, end};
  }
}

std::uint64_t MicrophoneChannel::State::nextSound(std::uint64_t from) const {
  for (std::size_t k = 0; k < spanCount; ++k) {
    if (spans[k].end > from) return std::max(spans[k].start, from);
  }
  return kNone;
}

Place MicrophoneChannel::State::locate(double host) {
  Place place;
  for (std::size_t k = segmentCount; k-- > 0;) {
    Segment& segment = segments[k];
    if (!segment.timed) continue;
    const double start = segment.hostAt(double(segment.ringStart));
    // A thousandth of a frame before its start is its start: the same
    // instant, rounded.
    if (host < start - 0.001 * segment.slope()) {
      place.nextHost = start;
      continue;
    }
    const double at = std::max(segment.indexAt(host), double(segment.ringStart));
    const double end = segmentEnd(k);
    if (at >= end) {
      place.after = &segment;  // in a gap after it, or not arrived yet
      return place;
    }
    place.segment = &segment;
    place.index = at;
    place.end = end;
    return place;
  }
  return place;
}

void MicrophoneChannel::State::retire(Resampler* old) {
  if (old == nullptr) return;
  for (auto& slot : retired) {
    Resampler* empty = nullptr;
    if (slot.compare_exchange_strong(empty, old, std::memory_order_acq_rel)) return;
  }
  // Unreachable: the main thread empties the slots at every startInput,
  // and the writer retires at most one resampler for each.
}

Resampler* MicrophoneChannel::State::resamplerFor(double rate) {
  if (resampler != nullptr && resampler->inputRate() == rate) return resampler;
  Resampler* offered = incoming.exchange(nullptr, std::memory_order_acq_rel);
  if (offered == nullptr) return nullptr;
  if (offered->inputRate() != rate) {
    // Meant for a newer input than the audio still to be written.
    Resampler* empty = nullptr;
    if (!incoming.compare_exchange_strong(empty, offered, std::memory_order_acq_rel)) {
      retire(offered);
    }
    return nullptr;
  }
  retire(resampler);
  resampler = offered;
  // As the resampler counts: thousandths of a hertz.
  nominalStep = std::uint64_t(std::llround(rate * 1000.0));
  denominator = std::uint64_t(std::llround(streamRate * 1000.0));
  step = nominalStep;
  return resampler;
}

void MicrophoneChannel::State::advance(std::uint64_t outputs) {
  numerator += outputs * step;
  index += numerator / denominator;
  numerator %= denominator;
}

void MicrophoneChannel::State::feed(std::uint64_t to, bool keep) {
  while (fed < to) {
    const std::size_t at = std::size_t(fed & (ringSize - 1));
    const std::size_t frames = std::size_t(std::min<std::uint64_t>(to - fed, ringSize - at));
    const std::uint64_t before = resampler->outputPosition();
    const std::size_t made = resampler->process(&ring[at], frames, scratch + pending,
                                                keep ? kScratchFrames - pending : 0);
    advance(resampler->outputPosition() - before);
    if (keep) pending += made;
    fed += frames;
  }
}

void MicrophoneChannel::State::setRatio(double micFramesPerFrame) {
  const double nominal = resampler->inputRate() / streamRate;
  const double limit = Resampler::kMaxAdjustment * 0.99;
  const double factor = std::clamp(nominal / micFramesPerFrame, 1.0 - limit, 1.0 + limit);
  if (resampler->adjustRatio(factor)) {
    step = std::uint64_t(std::llround(double(nominalStep) / factor));
  }
}

bool MicrophoneChannel::State::realign(const Place& at, double micFramesPerFrame) {
  aligned = false;
  if (resamplerFor(at.segment->inputRate) == nullptr || resampler->channels() == 0) return false;
  const std::uint64_t target = std::uint64_t(at.index);
  // Some audio before the target runs through the filter first, so that the
  // first frame written is as it would have been in a running stream.
  const std::uint64_t lead = 2 * resampler->lookaheadFrames() + 2;
  std::uint64_t start = target > lead ? target - lead : 0;
  start = std::max({start, at.segment->ringStart, released.load(std::memory_order_relaxed)});
  if (target < start) return false;
  resampler->reset();
  base = fed = start;
  index = numerator = 0;
  pending = 0;
  // The outputs before the target are made and dropped. Their step is
  // chosen so that one of them lands exactly on it: output `count` at
  // `offset`, where the filter's lookahead lets it begin.
  const double offset = at.index - double(base);
  const double count = std::round(offset / micFramesPerFrame);
  const bool exact = count >= 1 && std::fabs(offset / count / micFramesPerFrame - 1.0) < 0.01;
  setRatio(exact ? offset / count : micFramesPerFrame);
  // Outputs come out once the input reaches past their position by the
  // lookahead: all of those before the target, and maybe the target's and
  // one or two beyond, which are kept.
  const double stepFrames = double(step) / double(denominator);
  const std::uint64_t cut = std::uint64_t(std::max(0.0, offset - 0.5 * stepFrames));
  const std::uint64_t end = std::uint64_t(at.end);
  if (cut >= 2) feed(std::min<std::uint64_t>(base + cut - 2 + look(), end), false);
  feed(std::min<std::uint64_t>(base + cut + 1 + look(), end), true);
  std::size_t drop = 0;
  while (drop < pending &&
         nextPosition() + double(drop) * stepFrames < at.index - 0.5 * stepFrames) {
    ++drop;
  }
  std::memmove(scratch, scratch + drop, (pending - drop) * sizeof(float));
  pending -= drop;
  aligned = true;
  alignedSegment = at.segment->id;
  return true;
}

std::size_t MicrophoneChannel::State::produce(std::size_t wanted, std::uint64_t limit) {
  while (pending < wanted) {
    const std::uint64_t more = wanted - pending;
    const std::uint64_t lastIndex = index + (numerator + (more - 1) * step) / denominator;
    const std::uint64_t to = std::min(base + lastIndex + 1 + look(), limit);
    if (to <= fed) break;
    feed(to, true);
  }
  return std::min(pending, wanted);
}

void MicrophoneChannel::State::silence(float* out, std::size_t stride, std::size_t frames,
                                       bool missing) {
  writeZeros(out, stride, frames);
  if (missing) missingFrames.fetch_add(frames, std::memory_order_relaxed);
}

void MicrophoneChannel::State::release(double nextHost) {
  // The oldest audio still wanted: kKeepSeconds before the next frame to
  // fill, and whatever the resampler has yet to take.
  std::uint64_t keep = released.load(std::memory_order_relaxed);
  const double host = nextHost - kKeepSeconds * hostFrequency;
  for (std::size_t k = segmentCount; k-- > 0;) {
    const Segment& segment = segments[k];
    if (!segment.timed || host < segment.hostAt(double(segment.ringStart))) continue;
    const double at = std::clamp(segment.indexAt(host), double(segment.ringStart), segmentEnd(k));
    keep = std::max(keep, std::uint64_t(at));
    break;
  }
  if (aligned) keep = std::min(keep, fed);
  keep = std::min(keep, knownEnd);
  if (keep > released.load(std::memory_order_relaxed)) {
    released.store(keep, std::memory_order_release);
  }
  while (segmentCount > 1 && segmentEnd(0) <= double(keep)) {
    if (aligned && alignedSegment == segments[0].id) aligned = false;
    std::move(segments + 1, segments + segmentCount, segments);
    --segmentCount;
  }
  std::size_t gone = 0;
  while (gone < spanCount && spans[gone].end <= keep) ++gone;
  if (gone > 0) {
    std::move(spans + gone, spans + spanCount, spans);
    spanCount -= gone;
  }
}

MicrophoneChannel::MicrophoneChannel(double streamRate, double hostFrequency, double bufferSeconds)
    : state_(std::make_unique<State>(streamRate, hostFrequency, bufferSeconds)) {}

MicrophoneChannel::~MicrophoneChannel() {
  delete state_->resampler;
  delete state_->incoming.load();
  for (auto& slot : state_->retired) delete slot.load();
}

void MicrophoneChannel::startInput(double inputRate) {
  State& s = *state_;
  for (auto& slot : s.retired) delete slot.exchange(nullptr, std::memory_order_acq_rel);
  if (inputRate != s.publishedRate) {
    auto* made = new Resampler(inputRate, s.streamRate, 1);
    s.publishedLookahead = std::uint32_t(made->lookaheadFrames());
    delete s.incoming.exchange(made, std::memory_order_acq_rel);
    s.publishedRate = inputRate;
  }
  s.epoch += 1;
  s.inputRate = inputRate;
  s.lookahead = s.publishedLookahead;
  s.sampleKnown = false;
  s.dropped = false;
  s.startedEpoch.store(s.epoch, std::memory_order_release);
}

void MicrophoneChannel::setHostTimeCorrection(std::int64_t ticks) {
  state_->hostCorrection.store(ticks, std::memory_order_relaxed);
}

void MicrophoneChannel::pushInput(const AudioBufferList* input, const AudioTimeStamp* inputTime) {
  State& s = *state_;
  s.blocks.fetch_add(1, std::memory_order_relaxed);
  if (input == nullptr || s.epoch == 0) return;
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  std::uint32_t channels = 0;
  for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
    const AudioBuffer& buffer = input->mBuffers[b];
    if (buffer.mData == nullptr || buffer.mDataByteSize == 0) continue;
    const std::uint32_t count = std::max<std::uint32_t>(1, buffer.mNumberChannels);
    frames = std::min<std::size_t>(frames, buffer.mDataByteSize / (count * sizeof(float)));
    channels += count;
  }
  if (channels == 0 || frames == 0) return;

  const bool sampleValid =
      inputTime != nullptr && (inputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0;
  bool breakBefore = s.dropped;
  if (sampleValid) {
    breakBefore = breakBefore ||
                  (s.sampleKnown && std::fabs(inputTime->mSampleTime - s.sampleEnd) > kSampleJumpFrames);
    s.sampleKnown = true;
    s.sampleEnd = inputTime->mSampleTime + double(frames);
  } else if (s.sampleKnown) {
    s.sampleEnd += double(frames);
  }

  // A full ring or queue (a writer that stopped taking audio) drops the
  // block; the next one starts a new segment, placed by its host time.
  const std::uint64_t next = s.timesWritten.load(std::memory_order_relaxed);
  if (frames > s.ringSize ||
      s.written + frames - s.released.load(std::memory_order_acquire) > s.ringSize ||
      next - s.timesRead.load(std::memory_order_acquire) >= kTimeQueueSize) {
    s.dropped = true;
    return;
  }
  s.dropped = false;

  // The mean of all channels into the ring, in at most two runs.
  const float scale = 1.0f / float(channels);
  std::size_t soundStart = frames;
  std::size_t soundEnd = 0;
  std::uint64_t at = s.written;
  std::size_t left = frames;
  std::size_t done = 0;
  while (left > 0) {
    const std::size_t offset = std::size_t(at & (s.ringSize - 1));
    const std::size_t run = std::min(left, s.ringSize - offset);
    float* to = &s.ring[offset];
    bool first = true;
    for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
      const AudioBuffer& buffer = input->mBuffers[b];
      if (buffer.mData == nullptr || buffer.mDataByteSize == 0) continue;
      const std::uint32_t count = std::max<std::uint32_t>(1, buffer.mNumberChannels);
      const float* from = static_cast<const float*>(buffer.mData) + done * count;
      if (first && count == 1) {
        std::memcpy(to, from, run * sizeof(float));
      } else {
        for (std::size_t f = 0; f < run; ++f) {
          float sum = first ? 0.0f : to[f];
          for (std::uint32_t c = 0; c < count; ++c) sum += from[f * count + c];
          to[f] = sum;
        }
      }
      first = false;
    }
    if (channels > 1) {
      for (std::size_t f = 0; f < run; ++f) to[f] *= scale;
    }
    const std::size_t heard = firstNonZero(to, run);
    if (heard < run) {
      soundStart = std::min(soundStart, done + heard);
      soundEnd = done + endOfNonZero(to, run);
    }
    at += run;
    done += run;
    left -= run;
  }
  if (soundEnd > 0) s.soundBlocks.fetch_add(1, std::memory_order_relaxed);

  BlockTime& block = s.times[next & (kTimeQueueSize - 1)];
  block.ringIndex = s.written;
  block.frames = std::uint32_t(frames);
  block.epoch = s.epoch;
  block.inputRate = s.inputRate;
  block.lookahead = s.lookahead;
  block.hostValid = inputTime != nullptr && (inputTime->mFlags & kAudioTimeStampHostTimeValid) != 0;
  block.hostTime = block.hostValid ? double(inputTime->mHostTime) +
                                         double(s.hostCorrection.load(std::memory_order_relaxed))
                                   : 0.0;
  block.breakBefore = breakBefore;
  block.soundStart = std::uint32_t(std::min(soundStart, soundEnd));
  block.soundEnd = std::uint32_t(soundEnd);
  s.written += frames;
  s.timesWritten.store(next + 1, std::memory_order_release);
}

std::uint64_t MicrophoneChannel::arrivedUntilHostTime() const {
  State& s = *state_;
  s.drain();
  for (std::size_t k = s.segmentCount; k-- > 0;) {
    const Segment& segment = s.segments[k];
    if (!segment.timed) continue;
    // The filter needs its lookahead beyond the last frame it writes.
    double host = segment.hostAt(s.segmentEnd(k) - double(segment.lookahead) - 2.0);
    // A resampler running ahead of its place reads that much further.
    if (s.aligned && s.alignedSegment == segment.id && s.lastError > 0) {
      host -= s.lastError * segment.slope();
    }
    return host > 0 ? std::uint64_t(host) : 0;
  }
  return 0;
}

void MicrophoneChannel::fill(double firstHostTime, double hostTicksPerFrame, std::size_t frames,
                             float* out, std::size_t stride) {
  State& s = *state_;
  s.drain();
  // Silence for want of audio counts as missing once the input started
  // last has delivered: in a gap after its audio, or beyond its newest.
  const std::uint32_t started = s.startedEpoch.load(std::memory_order_acquire);
  const double tpf = hostTicksPerFrame;
  if (!(tpf > 0)) {
    writeZeros(out, stride, frames);
    return;
  }
  std::size_t i = 0;
  while (i < frames) {
    const double host = firstHostTime + double(i) * tpf;
    const std::size_t left = frames - i;
    float* to = out + i * stride;
    const Place at = s.locate(host);
    const bool missing = at.after != nullptr ? at.after->epoch == started
                                             : at.segment != nullptr && at.segment->epoch == started;
    if (at.segment == nullptr) {
      // Before the microphone's first audio, in a gap, or not arrived yet.
      std::size_t m = left;
      if (at.nextHost < std::numeric_limits<double>::infinity()) {
        m = std::size_t(std::clamp(std::ceil((at.nextHost - host) / tpf), 1.0, double(left)));
      }
      s.silence(to, stride, m, missing);
      s.aligned = false;
      s.pending = 0;
      i += m;
      continue;
    }
    const Segment& segment = *at.segment;
    const double perFrame = tpf / segment.slope();  // microphone frames per stream frame
    const double released = double(s.released.load(std::memory_order_relaxed));
    if (at.index < released) {
      // Asked for audio already let go.
      const std::size_t m =
          std::size_t(std::clamp(std::ceil((released - at.index) / perFrame), 1.0, double(left)));
      s.silence(to, stride, m, missing);
      s.aligned = false;
      i += m;
      continue;
    }
    // Silence ahead (a muted microphone): zeros, without the filter.
    const double reach = double(segment.lookahead) + 2.0;
    const std::uint64_t from = std::uint64_t(std::max(at.index - reach, double(segment.ringStart)));
    const double clear = std::min(double(s.nextSound(from)), at.end);
    if (clear - at.index >= reach + perFrame) {
      const std::size_t m = std::size_t(
          std::clamp(std::floor((clear - reach - at.index) / perFrame), 1.0, double(left)));
      s.silence(to, stride, m, false);
      s.aligned = false;
      s.pending = 0;
      i += m;
      continue;
    }

    const std::size_t n = std::min(left, kChunkFrames);
    bool ready = s.aligned && s.alignedSegment == segment.id;
    double error = ready ? s.nextPosition() - at.index : 0.0;
    if (ready && std::fabs(error) * segment.slope() > kJumpSeconds * s.hostFrequency) ready = false;
    if (!ready) {
      if (!s.realign(at, perFrame)) {
        s.silence(to, stride, n, missing);
        i += n;
        continue;
      }
      error = s.nextPosition() - at.index;
    }
    // Steer: the measured ratio, and the error taken away over kSteerSeconds.
    const double framesPerSteer = kSteerSeconds * s.hostFrequency / tpf;
    const double correction = std::clamp(-error / framesPerSteer, -kMaxSteer * perFrame,
                                         kMaxSteer * perFrame);
    s.setRatio(perFrame + correction);
    s.lastError = error;
    s.placementError.store(error * segment.slope() / tpf, std::memory_order_relaxed);

    const std::size_t made = s.produce(n, std::uint64_t(at.end));
    for (std::size_t k = 0; k < made; ++k) to[k * stride] = s.scratch[k];
    std::memmove(s.scratch, s.scratch + made, (s.pending - made) * sizeof(float));
    s.pending -= made;
    if (made < n) {
      // The rest has not arrived: the writer did not wait for it.
      s.silence(to + made * stride, stride, n - made, missing);
      s.aligned = false;
      s.pending = 0;
    }
    i += n;
  }
  s.release(firstHostTime + double(frames) * tpf);
}

std::uint64_t MicrophoneChannel::blocksReceived() const {
  return state_->blocks.load(std::memory_order_relaxed);
}

std::uint64_t MicrophoneChannel::soundBlocksReceived() const {
  return state_->soundBlocks.load(std::memory_order_relaxed);
}

double MicrophoneChannel::takeMissingSeconds() {
  return double(state_->missingFrames.exchange(0, std::memory_order_relaxed)) / state_->streamRate;
}

double MicrophoneChannel::lastPlacementErrorFrames() const {
  return state_->placementError.load(std::memory_order_relaxed);
}

bool deactivateMicrophoneRecord(MicrophoneRecord& record, double seconds) {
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

OSStatus microphoneIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                          const AudioTimeStamp* inInputTime, AudioBufferList*,
                          const AudioTimeStamp*, void* inClientData) {
  auto* record = static_cast<MicrophoneRecord*>(inClientData);
  if (record == nullptr) return 0;
  record->inFlight.fetch_add(1, std::memory_order_seq_cst);
  if (record->active.load(std::memory_order_seq_cst)) {
    if (MicrophoneChannel* channel = record->channel.load(std::memory_order_acquire)) {
      channel->pushInput(inInputData, inInputTime);
    }
  }
  record->inFlight.fetch_sub(1, std::memory_order_release);
  return 0;
}

}  // namespace corvela
