// The path of captured audio from the IO procedure to standard output. The
// IO procedure runs on the audio system's real-time thread, so it never
// blocks, locks or allocates: it copies each block into a preallocated ring,
// and a writer thread of our own drains the ring to standard output. Where
// standard output can be written without waiting (see NonBlockingOutput),
// the IO procedure hands a block over itself while the writer sleeps with
// nothing else to write, and wakes the writer only for what standard output
// did not take: a reader that keeps up costs no wake-up per block. A
// reader that pauses for less than the ring holds loses nothing; beyond
// that, the blocks that do not fit are replaced, once the writer can write
// again, by as many frames of silence, so that the stream's length always
// matches the time that passed. Input that the audio system lost (see
// capture_timeline.h for how the sample time and the host clock tell) is
// replaced by silence the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_system.h"
#include "capture/realtime/format_converter.h"
#include "capture/realtime/microphone_channel.h"
#include "capture/realtime/sample_format.h"
#include "capture/realtime/tap_buffers.h"
#include "capture/realtime/capture_timeline.h"
#include "capture/realtime/clock_fit.h"
#include "platform/output.h"

namespace corvela {

// A single-producer, single-consumer byte ring. Its memory is allocated and
// touched when it is made, so that the producer never faults a page in.
class ByteRing {
 public:
  // The capacity is the next power of two at or above the minimum.
  explicit ByteRing(std::size_t minimumCapacity);
  std::size_t capacity() const { return mask_ + 1; }

  // Producer: free room, copying into it, and making bytes visible.
  std::size_t writable() const;
  void put(std::size_t offset, const void* data, std::size_t size);
  // Two channels of 32-bit samples put as interleaved pairs (left, right, ...):
  // whole frames are copied in runs up to the end of the memory, a frame
  // that straddles it byte by byte.
  void putInterleaved(std::size_t offset, const void* left, const void* right,
                      std::size_t frames);
  void publish(std::size_t size);
  std::uint64_t publishedTotal() const { return head_.load(std::memory_order_relaxed); }

  // Consumer: the bytes waiting, the first contiguous run of them, and
  // giving bytes back once written.
  std::size_t readable() const;
  const std::uint8_t* front(std::size_t* contiguous) const;
  // Copies `size` readable bytes from `offset` past the front, across the
  // end of the memory where they lie so.
  void copyOut(std::size_t offset, void* out, std::size_t size) const;
  void release(std::size_t size);
  std::uint64_t releasedTotal() const { return tail_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // bytes published since the start
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // bytes released since the start
};

// Silence that stands in for lost audio, at a position of the ring's byte stream.
struct CaptureGap {
  std::uint64_t position = 0;        // ring bytes published before it
  std::uint64_t droppedBytes = 0;    // the reader did not take the audio in time
  std::uint64_t lostBytes = 0;       // the audio system lost the input
  std::uint32_t frameBytes = 8;      // of the layout written around it
};

// What the stream knows of the announced format.
struct CaptureStreamFormat {
  double sampleRate = 48000.0;
  std::uint32_t bytesPerFrame = 8;  // of the bytes on standard output
  std::uint32_t channels = 2;
  SampleEncoding encoding = SampleEncoding::f32;
  // The last channel is the microphone's; the others are the system audio.
  bool microphone = false;
  std::uint32_t systemChannels() const { return channels - (microphone ? 1 : 0); }
};

// The format for the announced description: a missing or unusable
// description counts as 48 kHz stereo 32-bit float.
CaptureStreamFormat captureStreamFormat(const AudioStreamBasicDescription* announced);

// The IO procedure's client data, shared by the IO thread, the writer thread
// and the main thread.
class CaptureStream {
 public:
  // Holds at least bufferSeconds of the format.
  CaptureStream(int fd, CaptureStreamFormat format, double bufferSeconds = 10.0);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::size_t bufferBytes() const { return ring_.capacity(); }
  const CaptureStreamFormat& format() const { return format_; }

  // --- IO thread -----------------------------------------------------------
  // Takes one input buffer list: one buffer as delivered; two or more as the
  // first two interleaved as 32-bit floats. No system call beyond
  // non-blocking writes: the block to standard output while the writer
  // sleeps, else one byte that wakes it.
  void pushBlock(const AudioBufferList* input, const AudioTimeStamp* inputTime);

  // Calls of the IO procedure so far, blocks or not: the progress the main
  // thread watches. Any thread.
  std::uint64_t callbackCount() const { return callbacks_.load(std::memory_order_relaxed); }

  // --- Main thread ---------------------------------------------------------
  // Where the tap's buffers lie in the IO procedure's input list; set before
  // the device starts, after each aggregate build.
  void setTapBuffers(TapBufferRange range);
  // The format the tap delivers now. From the next block on, audio at
  // another rate, channel count or encoding is converted to the announced
  // format (from 32-bit float only). `ioIdle`: no IO procedure call can run
  // now (before a start).
  void setSourceFormat(double sampleRate, std::uint32_t channels,
                       SampleEncoding encoding = SampleEncoding::f32, bool ioIdle = false);
  // Frames per host second the IO procedure received over the last few
  // seconds of steady input from the source format set last; 0 before
  // such a stretch. A guard against a rate that no property reports.
  double measuredSourceRate() const;
  static constexpr double kRateWindowSeconds = 3.0;
  // Input lists shaped otherwise than the layout set last, so far: their
  // time became silence, and the buffers need locating again. Any thread.
  std::uint64_t unknownListCount() const { return unknownLists_.load(std::memory_order_acquire); }
  // The audio each hand-over to standard output carries at least: the IO
  // procedure hands on, or wakes the writer, once that much has gathered
  // rather than at every call. 0: at every call. Before the writer starts.
  void setBlockDuration(std::uint32_t milliseconds);
  // Whether a non-zero sample of the tap has arrived since the start.
  bool audioArrived() const { return audioArrived_.load(std::memory_order_acquire); }
  // The layout of the first input list the IO procedure got; null before.
  const BufferLayoutSnapshot* firstCallbackLayout() const {
    return firstLayoutReady_.load(std::memory_order_acquire) ? &firstLayout_ : nullptr;
  }
  // The host clock that places blocks without a host time of their own.
  // Before the writer starts; without one such blocks follow each other.
  void setHostClock(AudioSystem* clock);
  // Capture runs from this host time on: position 0 of the stream.
  void markRunning(std::uint64_t hostTime);
  // The recording is made again, and starts at this host time: the next
  // block starts a new device timeline, placed by the host clock. Only
  // while no IO procedure call can run (before the new start).
  void restartTimeline(std::uint64_t startHostTime);
  // With a microphone channel in the format: where its samples come from.
  // The writer fills that channel of every frame it writes, placed by the
  // frames' host times, and waits up to `holdSeconds` for microphone audio
  // that has not arrived yet while the microphone is live. Before the
  // writer starts; the channel outlives the stream.
  void setMicrophone(MicrophoneChannel* channel, double holdSeconds);
  // Whether a microphone device is open and delivering: without one the
  // writer never waits for it. Main thread.
  void setMicrophoneLive(bool live) { microphoneLive_.store(live, std::memory_order_release); }
  // Blocks of the system audio with a non-zero sample so far (counted with
  // a microphone only). Any thread.
  std::uint64_t soundBlocks() const { return soundBlocks_.load(std::memory_order_relaxed); }
  // Starts the writer thread; false when it cannot run.
  bool startWriter();
  // Once no IO procedure call can come any more: silence still owed goes
  // after the last block, and the writer ends when all is written.
  void endInput();
  // Prints the line of each stretch of silence handed to the stream that
  // the writer has not reported yet, so that a stop can say it before its
  // own last lines; the writer then does not report it again.
  void reportOwedSilence();
  // Waits up to `seconds` for the writer to write everything. True when it did.
  bool waitUntilWritten(double seconds);
  // Tells the writer, should it ever return from a write, to write and say
  // nothing more; it is left blocked, and the stream must then outlive it.
  void abandon();

  // Bytes handed to the stream (audio and silence) that the writer has not
  // yet written.
  std::uint64_t undeliveredBytes() const;
  double secondsOf(std::uint64_t bytes) const;

  // Set by the writer when standard output fails; it then writes no more.
  bool outputFailed() const { return failed_.load(std::memory_order_acquire); }
  int outputError() const { return error_.load(); }
  // A descriptor that turns readable when standard output failed; -1: none.
  int failureWakeFd() const { return failureWake_[0]; }

  // Times the writer thread woke from its sleep, and blocks the IO
  // procedure handed to standard output itself.
  std::uint64_t writerWakeUps() const { return writerWakeUps_.load(std::memory_order_relaxed); }
  std::uint64_t blocksWrittenDirectly() const {
    return directBlocks_.load(std::memory_order_relaxed);
  }
  // Whether the writer thread is going to sleep or sleeps: a block that
  // comes now is the IO procedure's to hand over.
  bool writerAsleep() const { return writerSleeping_.load(); }

  // For tests: runs on the writer thread just before each of its reads of
  // what it shares with the producer and the main thread (whether the input
  // ended, what the ring holds, whether a gap waits), wherever the read is
  // made, so that a test can act between any two of them. Set before
  // startWriter.
  std::function<void()> writerReadHook;

 private:
  // The writer hands the output at most this much per write. A pipe takes a
  // write of this size whole or not at all, so the bytes counted as written
  // are exactly the bytes a reader can get; it is also a little more than one
  // 10 ms block of 48 kHz stereo float, so a steady stream still takes one
  // write per block.
  static constexpr std::size_t kWriteChunkBytes = 4096;
  enum class WriterStep { wrote, idle, finished, failed, awaitingMicrophone };
  void publishGap();
  bool writeDirectly();
  void takeConsumerTurn();
  WriterStep writeWhatIsThere(bool inputEnded);
  void writerLoop();
  // The writer's reads of the shared state, each after writerReadHook.
  bool writerSeesInputEnded();
  std::size_t writerSeesReadable();
  bool writerSeesGap(std::uint64_t gapTail);
  bool writeOut(const void* data, std::size_t size);
  // The microphone's part of the stream (capture_stream_microphone.cpp).
  const float* withMicrophoneSlot(const float* system, std::size_t frames);
  // The block's first source frame at its host time; the first frame the
  // converter gave for it lies `sourceOffset` source frames from there.
  void noteBlockStart(const BlockTimes& times, std::size_t sourceFrames, double sourceOffset);
  WriterStep writeWithMicrophone(std::size_t readable, bool inputEnded);
  void prepareMicrophoneSlot();
  void pushAnchor();
  void awaitMicrophone();
  void reportGap(std::uint64_t index, const CaptureGap& gap);
  void printGapLines(const CaptureGap& gap);
  void wakeWriter();

  void takeSourceFormat();
  void countSourceFrames(const BlockTimes& times, std::size_t frames, bool lost);
  void silenceForUnknownList(const AudioBufferList* input, const AudioTimeStamp* inputTime);
  TapBufferRange tapRange() const;

  int fd_;
  CaptureStreamFormat format_;
  ByteRing ring_;

  // The tap's place and format, from the main thread.
  std::atomic<std::uint64_t> tapRange_{0};  // first | count << 16 | listSize << 32
  std::atomic<std::uint64_t> tapShape_{0};
  std::atomic<std::uint64_t> unknownLists_{0};
  std::atomic<double> sourceRate_{0.0};
  std::atomic<bool> sourceConverted_{false};
  std::atomic<std::uint32_t> sourceGeneration_{0};
  // What the IO thread saw.
  std::atomic<bool> audioArrived_{false};
  std::atomic<bool> firstLayoutReady_{false};
  BufferLayoutSnapshot firstLayout_{};

  // Gaps the producer published, in stream order; a small SPSC queue.
  static constexpr std::size_t kGapSlots = 64;
  std::array<CaptureGap, kGapSlots> gaps_{};
  alignas(64) std::atomic<std::uint64_t> gapHead_{0};
  alignas(64) std::atomic<std::uint64_t> gapTail_{0};

  // Producer-only state.
  CaptureGap pending_{};      // silence owed before the next block
  CaptureTimeline timeline_;
  AudioSystem* clock_ = nullptr;
  std::atomic<std::uint64_t> origin_{0};  // host time of position 0; 0 until running
  std::atomic<std::uint64_t> callbacks_{0};
  std::uint64_t stallReleased_ = 0;  // ring bytes the writer had released when dropping began
  std::uint32_t appliedGeneration_ = 0;
  bool converting_ = false;
  FormatConverter converter_;
  // Frames per host second: a window of blocks since windowStart_.
  double hostFrequency_ = 1e9;
  bool windowOpen_ = false;
  bool windowBySample_ = false;  // counted by the device's sample time
  std::uint64_t windowStart_ = 0;
  double windowStartSample_ = 0;
  double windowFrames_ = 0;
  // The last window's rate (Hz, low 32 bits) and the source format's
  // generation it was measured under.
  std::atomic<std::uint64_t> measuredRate_{0};
  std::vector<std::int16_t> encoded_;  // the converter's output, encoded
  std::size_t blockBytes_ = 0;  // hand on once this much gathered; 0: every block
  std::size_t gathered_ = 0;    // bytes published since the last hand-over
  bool haveSourceSample_ = false;  // while converting: the device's timeline and ours
  double nextSourceSample_ = 0;
  double nextScaledSample_ = 0;

  // The microphone: where the producer's blocks lie in host time, a queue
  // from the IO thread to the writer of (ring position, host time of the
  // frame there); the writer's scratch; the producer's count of frames in
  // and out of the converter since its restart.
  struct HostAnchor {
    std::uint64_t position = 0;  // ring bytes before the frame
    double hostTime = 0;
  };
  static constexpr std::size_t kAnchorSlots = 256;
  MicrophoneChannel* microphone_ = nullptr;
  double microphoneHoldSeconds_ = 0;
  std::atomic<bool> microphoneLive_{false};
  std::atomic<std::uint64_t> soundBlocks_{0};
  std::array<HostAnchor, kAnchorSlots> anchors_{};
  alignas(64) std::atomic<std::uint64_t> anchorHead_{0};
  alignas(64) std::atomic<std::uint64_t> anchorTail_{0};
  // Writer: the line through the blocks' host times against their frames,
  // so that the jitter of a server's time estimates never moves the
  // microphone; a block far off the line (input lost, a new recording)
  // starts it anew.
  ClockFit systemFit_{};
  bool haveAnchor_ = false;
  double lastAnchorFrame_ = 0;
  void noteAnchor(const HostAnchor& anchor);
  std::int64_t awaitingSince_ = -1;  // writer: steady ms since it waits for the microphone
  std::vector<float> widened_;       // producer: frames with the microphone's slot
  std::vector<std::uint8_t> frameScratch_;  // writer: frames with the microphone filled in
  std::vector<float> microphoneScratch_;
  double convertedIn_ = 0;   // producer: source frames since the converter's restart
  double convertedOut_ = 0;  // and frames it gave
  double nextBlockHost_ = 0;  // producer: where a block without a host time goes
  bool haveNextBlockHost_ = false;
  double anchorHost_ = 0;     // producer: the host time of the block's first frame given

  // Gaps whose lines are out, by index in the gap queue; the writer and the
  // main thread both report, the first one to come tells.
  std::mutex reportMutex_;
  std::uint64_t reportedGaps_ = 0;

  std::atomic<std::uint64_t> producedBytes_{0};   // audio and silence handed in
  std::atomic<std::uint64_t> deliveredBytes_{0};  // written to the output
  std::atomic<bool> writerSleeping_{false};
  // The ring has one consumer at a time: the writer, or the IO procedure
  // while the writer sleeps. Whoever takes bytes out holds this.
  std::atomic<bool> consuming_{false};
  NonBlockingOutput direct_;  // -1 when the IO procedure never writes
  bool directFailed_ = false;  // IO thread only: it leaves failures to the writer
  std::atomic<std::uint64_t> writerWakeUps_{0};
  std::atomic<std::uint64_t> directBlocks_{0};
  std::atomic<bool> inputEnded_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> writerDone_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> error_{0};
  int writerWake_[2] = {-1, -1};   // the producer and the main thread wake the writer
  int failureWake_[2] = {-1, -1};  // the writer wakes the main thread
  std::thread writerThread_;
};

// The client data of the IO procedure of one aggregate build. The system
// may go on calling a procedure whose stop failed; once its record is
// inactive and no call through it is in flight, it never reaches the stream
// again, so that a newer build feeds the stream alone.
struct IOProcRecord {
  CaptureStream* stream = nullptr;
  std::atomic<bool> active{true};
  std::atomic<std::uint32_t> inFlight{0};
};

// Main thread: makes the record inactive and waits up to `seconds` for the
// calls in flight through it to return. True when none is left.
bool deactivateIOProcRecord(IOProcRecord& record, double seconds);

// The IO procedure registered on the aggregate device, with an IOProcRecord
// as its client data. Always answers 0.
OSStatus captureRecordIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                             const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                             AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                             void* inClientData);

// The same with a CaptureStream as its client data. Always answers 0.
OSStatus captureIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                       void* inClientData);

}  // namespace corvela
