#include "capture/capture_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/setup/capture_devices.h"
#include "capture/setup/microphone_input.h"
#include "capture/supervision/capture_health.h"
#include "capture/supervision/capture_limits.h"
#include "capture/supervision/routing_watch.h"
#include "capture/realtime/capture_stream.h"
#include "capture/setup/sample_rate_text.h"
#include "capture/supervision/server_outage.h"
#include "capture/supervision/stream_watch.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/stop_wait.h"

namespace corvela {

namespace {

unsigned char stopBuf = 0;

// One capture, from set-up to teardown. The main thread owns it; a step
// that may block runs on a thread of its own while the main thread waits
// for the stop signal, and the two share only the atomics.
struct CaptureRun {
  explicit CaptureRun(AudioSystem& system, std::int32_t parent, const CaptureRequest& asked)
      : audio(system), parentPid(parent), request(asked), routing(makeRoutingWatch(parent)) {}
  AudioSystem& audio;
  std::int32_t parentPid;
  CaptureRequest request;
  CaptureDevices devices;
  // The IO procedure's client data and the writer thread's work. It
  // outlives the run when the procedure may still be called, or when the
  // writer is still blocked on standard output.
  std::unique_ptr<CaptureStream> streamOwner;
  CaptureStream* stream = nullptr;
  IOProcRecord* record = nullptr;  // the client data of the current build's procedure
  std::optional<AudioStreamBasicDescription> announcedFormat;
  CaptureWatch watch;
  StreamWatch streamWatch;  // the tap's buffers and format, silence, diagnostics
  RoutingWatch routing;     // processes that play where the capture does not record
  std::atomic<bool> inStart{false};         // the step is inside AudioDeviceStart
  std::atomic<std::int64_t> startBegan{0};  // since when, steady clock in ms
  std::atomic<bool> startStopped{false};    // the stop of a blocked start was issued
  std::atomic<bool> inCreate{false};  // the step is creating the aggregate device
  std::atomic<std::int64_t> createEnded{0};  // when it last returned, steady clock in ms
  bool startInterrupted = false;  // the step's start returned because of the stop signal
  bool streamLost = false;  // the old procedure may still be called: the stream cannot go on
  // With a microphone: its device, and what the checks tell of it.
  MicrophoneInput microphone;
  std::string microphoneLine;  // what became of it at set-up, told after the format
  MicrophoneSilenceWatch microphoneSilence;
  double microphoneLostOwed = 0;
  std::uint64_t microphoneBlocksSeen = 0;
  std::uint64_t lastMicrophoneCheck = 0;  // host time
};

// The request's format alone: the block length does not change it.
CaptureRequest formatOnly(CaptureRequest request) {
  request.blockMs = 0;
  return request;
}

// Kept reachable for the rest of the process, never destroyed.
void retain(CaptureRun& run) {
  static auto* const retained = new std::vector<std::unique_ptr<CaptureStream>>;
  if (run.streamOwner) retained->push_back(std::move(run.streamOwner));
}

// A record for the procedure of a new build. Records stay reachable for the
// rest of the process: the system may call a procedure whose stop failed at
// any time.
IOProcRecord* newIOProcRecord(CaptureRun& run) {
  static auto* const records = new std::vector<std::unique_ptr<IOProcRecord>>;
  records->push_back(std::make_unique<IOProcRecord>());
  records->back()->stream = run.stream;
  run.record = records->back().get();
  return run.record;
}

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

OSStatus startDevice(CaptureRun& run) {
  run.startBegan.store(steadyMilliseconds(), std::memory_order_relaxed);
  run.inStart.store(true, std::memory_order_release);
  const OSStatus status = run.audio.AudioDeviceStart(run.devices.aggregateID, run.devices.ioProcID);
  run.inStart.store(false, std::memory_order_release);
  if (status == 0) run.devices.started = true;
  return status;
}

// The aggregate device's creation, marked so that a stop waits for it: a
// process that ends inside it is reported to leave an aggregate without
// owner behind.
bool buildAggregateMarked(CaptureRun& run, const OutputDevice& output) {
  run.inCreate.store(true, std::memory_order_release);
  const bool built = buildAggregate(run.audio, run.devices, output);
  run.createEnded.store(steadyMilliseconds(), std::memory_order_relaxed);
  run.inCreate.store(false, std::memory_order_release);
  return built;
}

// A start that the stop signal ended is no failure to report: the stop
// goes on as usual.
bool interruptedByStop(CaptureRun& run, OSStatus status) {
  run.startInterrupted = status != 0 && run.startStopped.load();
  return run.startInterrupted;
}

// Releases the objects; answers whether the IO procedure can no longer reach
// the stream: the system said so, or the procedure's record, made inactive,
// has no call left in flight.
bool releaseAndQuiet(CaptureRun& run) {
  closeMicrophone(run.audio, run.microphone);
  if (run.stream != nullptr) run.stream->setMicrophoneLive(false);
  const bool released = releaseCaptureObjects(run.audio, run.devices);
  if (released || run.record == nullptr) return released;
  return deactivateIOProcRecord(*run.record, kStopPatienceSeconds);
}

// Releases after a failed step; the stream is kept when the procedure may
// still be called.
void releaseAfterFailure(CaptureRun& run) {
  if (!releaseAndQuiet(run)) {
    run.streamLost = true;
    retain(run);
  }
}

// The stream's microphone channel, fed by the microphone's procedure from now
// on. The channel stays for the rest of the process: a procedure whose stop
// failed, and a writer left behind, may still use it.
void attachMicrophone(CaptureRun& run) {
  static auto* const channels = new std::vector<std::unique_ptr<MicrophoneChannel>>;
  channels->push_back(std::make_unique<MicrophoneChannel>(run.stream->format().sampleRate,
                                                          run.audio.AudioGetHostClockFrequency()));
  // The writer waits for microphone audio up to a block and a little more:
  // its blocks come on their own thread, at their own moments.
  const double blockSeconds = double(std::max<std::uint32_t>(run.request.blockMs, 50)) / 1000.0;
  run.stream->setMicrophone(channels->back().get(), 2 * blockSeconds + kMicrophoneHoldSeconds);
  attachMicrophoneChannel(run.microphone, channels->back().get());
  run.stream->setMicrophoneLive(run.microphone.open);
  run.lastMicrophoneCheck = run.audio.AudioGetCurrentHostTime();
}

// One check of the microphone: follows the default input, tells of audio
// it lost, and of one that delivers only silence where a permission can
// explain it. Never ends capture.
void superviseMicrophone(CaptureRun& run) {
  CaptureStream& stream = *run.stream;
  MicrophoneChannel* channel = run.microphone.channel;
  if (channel == nullptr) return;
  const std::string followed = followMicrophone(run.audio, run.microphone, ::getpid());
  stream.setMicrophoneLive(run.microphone.open);
  if (!followed.empty()) {
    run.microphoneSilence = MicrophoneSilenceWatch{};
    writeStderrLine(followed);
  }
  // Audio lost is told once the microphone delivers again (or another one does).
  run.microphoneLostOwed += channel->takeMissingSeconds();
  const std::uint64_t blocks = channel->blocksReceived();
  if (blocks != run.microphoneBlocksSeen && run.microphoneLostOwed >= 0.01) {
    writeStderrLine(microphoneLostLine(run.microphoneLostOwed));
    run.microphoneLostOwed = 0;
  }
  run.microphoneBlocksSeen = blocks;
  const std::uint64_t now = run.audio.AudioGetCurrentHostTime();
  const double elapsed = now > run.lastMicrophoneCheck
                             ? double(now - run.lastMicrophoneCheck) /
                                   run.audio.AudioGetHostClockFrequency()
                             : 0.0;
  run.lastMicrophoneCheck = now;
  if (checkMicrophoneSilence(run.microphoneSilence, elapsed, stream.soundBlocks(),
                             channel->soundBlocksReceived(), run.microphone.open) &&
      run.streamWatch.recordingPermissionExists) {
    writeStderrLine(microphoneSilenceLine(platform::executablePathOf(run.parentPid)));
  }
}

// Set-up: the tap, the aggregate device around the default output, the
// stream, the IO procedure and the start. Answers false when a step failed
// (reported and released) or the stop signal ended the start (left for the
// main thread to release).
bool setUpCapture(CaptureRun& run) {
  AudioSystem& audio = run.audio;
  const OutputDevice output = readDefaultOutput(audio);
  writeStderrLine("info: output device uid=" + output.uid + "\n");
  // The microphone opens before the tap exists: Macs were seen to fail
  // starts far more often the other way round.
  if (run.request.microphone) {
    run.microphoneLine = openMicrophone(audio, run.microphone, readDefaultInput(audio), ::getpid());
  }
  if (!createTap(audio, run.devices)) return false;
  run.devices.tapFormat = readTapFormat(audio, run.devices.tapID);
  // A chosen format is asked of the tap before the aggregate exists: a
  // system that converts for its recording (a Linux sound server) does so
  // from the start; one that does not leaves the conversion to the stream.
  (void)chooseStreamFormat(audio, run.devices, run.request);
  writeStderrLine("info: tap created uid=" + run.devices.tapUID + "\n");
  if (!buildAggregateMarked(run, output)) {
    releaseAfterFailure(run);
    return false;
  }
  // The stream's rate is the one the aggregate device delivers now (the tap's
  // format may name another), unless an output rate is asked for; a later
  // change of the delivered rate is converted to it.
  const std::optional<AudioStreamBasicDescription> delivered =
      readDeliveredFormat(audio, run.devices.tapID, run.devices.aggregateID);
  run.announcedFormat = delivered;
  if (delivered && !isDefaultRequest(formatOnly(run.request))) {
    run.announcedFormat = requestedFormat(*delivered, formatOnly(run.request));
  }
  std::optional<AudioStreamBasicDescription> streamFormat = run.announcedFormat;
  if (run.request.microphone) {
    if (!streamFormat) streamFormat = requestedFormat(defaultStreamFormat(), formatOnly(run.request));
    streamFormat = withMicrophoneChannel(*streamFormat);
  }
  if (streamFormat) writeStderrLine(formatLine(*streamFormat) + sampleEncodingLine(*streamFormat));
  if (run.request.microphone) {
    writeStderrLine(channelLayoutLine(streamFormat->mChannelsPerFrame - 1) + run.microphoneLine);
  }
  writeStderrLine("info: aggregate device ready\n");

  CaptureStreamFormat format = captureStreamFormat(streamFormat ? &*streamFormat : nullptr);
  format.microphone = run.request.microphone;
  run.streamOwner = std::make_unique<CaptureStream>(1, format);
  run.stream = run.streamOwner.get();
  if (run.request.microphone) attachMicrophone(run);
  run.stream->setHostClock(&audio);
  run.stream->setBlockDuration(run.request.blockMs);
  run.streamWatch = makeStreamWatch(run.announcedFormat ? &*run.announcedFormat : nullptr,
                                    run.parentPid);
  if (run.streamWatch.format && delivered) {
    run.streamWatch.format->current = *delivered;  // what the stream converts from
  }
  if (!prepareAggregateInput(audio, run.streamWatch, *run.stream, run.devices.aggregateID,
                             run.devices.output.id, run.devices.tapID) ||
      !registerIOProc(audio, run.devices, captureRecordIOProc, newIOProcRecord(run))) {
    releaseAfterFailure(run);
    return false;
  }
  if (!run.stream->startWriter()) {
    writeStderrLine("error: cannot start the output writer\n");
    releaseAfterFailure(run);
    return false;
  }
  const OSStatus status = startDevice(run);
  if (status != 0 && !interruptedByStop(run, status)) {
    reportFailure("AudioDeviceStart", status);
    releaseAfterFailure(run);  // the device never ran: no stop
    return false;
  }
  return status == 0;
}

// A new aggregate device around the check's target, on the same stream:
// stop, destroy the procedure and the aggregate, then create the aggregate
// and the procedure and start. The tap stays unless the server took it.
bool rebuildCapture(CaptureRun& run, const CaptureCheck& check) {
  AudioSystem& audio = run.audio;
  const std::string previousUID = run.devices.output.uid;
  // The old procedure may still be called when its stop failed; once its
  // record is inactive it no longer reaches the stream, and the new build
  // feeds the stream alone. Two procedures must never feed one stream.
  (void)tearDownAggregate(audio, run.devices);
  if (run.record != nullptr && !deactivateIOProcRecord(*run.record, kStopPatienceSeconds)) {
    run.streamLost = true;
    return false;
  }
  if (check.action == CaptureAction::rebuildNewTap) {
    (void)audio.AudioHardwareDestroyProcessTap(run.devices.tapID);
    run.devices.tapID = kAudioObjectUnknown;
    if (!createTap(audio, run.devices)) return false;
  }
  run.devices.tapFormat = readTapFormat(audio, run.devices.tapID);
  if (!buildAggregateMarked(run, check.target)) return false;
  if (!prepareAggregateInput(audio, run.streamWatch, *run.stream, run.devices.aggregateID,
                             run.devices.output.id, run.devices.tapID)) {
    return false;
  }
  if (!registerIOProc(audio, run.devices, captureRecordIOProc, newIOProcRecord(run))) return false;
  // Nothing calls the procedure yet; the new recording begins from here.
  run.stream->restartTimeline(audio.AudioGetCurrentHostTime());
  const OSStatus status = startDevice(run);
  if (status != 0) {
    if (!interruptedByStop(run, status)) reportFailure("AudioDeviceStart", status);
    return false;
  }
  if (run.devices.output.uid != previousUID) {
    writeStderrLine("info: output device changed uid=" + run.devices.output.uid + "\n");
  }
  return true;
}

// After the stop signal, waits for a step and its stopper to finish: a
// short while, or longer while the step is creating the aggregate device
// (then the short while counts from the creation's end). False when the
// time ran out.
bool waitForStepAfterStop(const CaptureRun& run, const std::atomic<bool>& finished,
                          const std::atomic<bool>& stopperDone) {
  const std::int64_t begun = steadyMilliseconds();
  const auto ms = [](double seconds) { return std::int64_t(seconds * 1000); };
  for (;;) {
    if (finished.load(std::memory_order_acquire) && stopperDone.load(std::memory_order_acquire)) {
      return true;
    }
    const std::int64_t now = steadyMilliseconds();
    if (run.inCreate.load(std::memory_order_acquire)) {
      if (now - begun >= ms(kCreatePatienceSeconds)) return false;
    } else {
      const std::int64_t from = std::max(begun, run.createEnded.load(std::memory_order_relaxed));
      if (now - from >= ms(kStopPatienceSeconds)) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

enum class StepEnd {
  done,          // the step returned; its answer is in *result
  doneThenStop,  // the same, and the stop signal came while it ran
  abandoned,     // the stop signal came and the step is still blocked
};

// Runs a step that may block on a thread of its own, while the main thread
// waits for the stop signal. When the signal comes first, the step goes on
// (its calls are quick), except that a start that blocks (still inside after
// 0.2 s) is stopped from a third thread, again every 0.1 s in case it had
// not begun to wait yet; a step still blocked after a short while is left
// behind, but never while it creates the aggregate device.
StepEnd runStep(CaptureRun& run, const std::function<bool()>& step, bool* result) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *result = step();
    return StepEnd::done;
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto answer = std::make_shared<bool>(false);
  run.startStopped.store(false);
  std::thread worker([&step, finished, answer, wakeFd = fds[1]] {
    *answer = step();
    finished->store(true, std::memory_order_release);
    (void)!::write(wakeFd, "x", 1);
  });
  StopWait wait;
  wait.inputFd = 0;
  wait.wakeFd = fds[0];
  wait.parentPid = run.parentPid;
  const StopCause cause = waitForStop(wait, &stopBuf);
  if (cause == StopCause::wakeUp) {
    worker.join();
    ::close(fds[0]);
    ::close(fds[1]);
    *result = *answer;
    return StepEnd::done;
  }
  // The stop of a blocked start comes from a thread of its own, so that
  // the deadline here holds even when that stop blocks too.
  auto stopperDone = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&run, finished, stopperDone] {
    while (!finished->load(std::memory_order_acquire)) {
      if (run.inStart.load(std::memory_order_acquire) &&
          steadyMilliseconds() - run.startBegan.load(std::memory_order_relaxed) >= 200) {
        run.startStopped.store(true);
        (void)run.audio.AudioDeviceStop(run.devices.aggregateID, run.devices.ioProcID);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    stopperDone->store(true, std::memory_order_release);
  });
  if (!waitForStepAfterStop(run, *finished, *stopperDone)) {
    // Both still use the step, the run and the pipe: all stay.
    stopper.detach();
    worker.detach();
    return StepEnd::abandoned;
  }
  stopper.join();
  worker.join();
  ::close(fds[0]);
  ::close(fds[1]);
  *result = *answer;
  return StepEnd::doneThenStop;
}

// The end after a stop signal: stop, destroy in order, hand over what was
// recorded. The last two lines are "stopping" and "done": silence still owed
// for a reader's stall is told before them, though the writer puts it out
// during the drain.
int finishStopped(CaptureRun& run) {
  const bool quiet = releaseAndQuiet(run);
  CaptureStream* stream = run.stream;
  if (stream == nullptr) {
    writeStderrLine("info: stopping\n");
    writeStderrLine("info: done\n");
    return 0;
  }
  if (!quiet) {
    // The procedure may still be called: the stream stays, and the writer
    // goes on with whatever comes.
    retain(run);
    writeStderrLine("info: stopping\n");
    writeStderrLine("info: done\n");
    return 0;
  }
  stream->endInput();
  stream->reportOwedSilence();
  writeStderrLine("info: stopping\n");
  if (stream->waitUntilWritten(kDrainSeconds)) {
    writeStderrLine("info: done\n");
    return 0;
  }
  if (stream->outputFailed()) {
    writeStderrLine(std::string("error: write to standard output failed: ") +
                    std::strerror(stream->outputError()) + "\n");
  } else {
    const std::uint64_t undelivered = stream->undeliveredBytes();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", stream->secondsOf(undelivered));
    writeStderrLine(std::string("error: ") + seconds + " s of audio (" +
                    std::to_string(undelivered) +
                    " bytes) not delivered (standard output not read in time)\n");
  }
  stream->abandon();
  retain(run);
  return 1;
}

// The end after a failure while running, its error line already out: what
// was recorded still goes out, in the time a normal stop allows; a failed
// output takes nothing more.
int finishFailed(CaptureRun& run) {
  const bool quiet = releaseAndQuiet(run) && !run.streamLost;
  CaptureStream& stream = *run.stream;
  if (quiet) stream.endInput();
  if (!quiet || stream.outputFailed() || !stream.waitUntilWritten(kDrainSeconds)) {
    stream.abandon();
    retain(run);
  }
  return 1;
}

[[noreturn]] void endAbandoned(CaptureRun& run) {
  // A step is still blocked inside the audio system: the objects it made
  // are private to this process and go with it. What the stream holds
  // still goes out, in the time a normal stop allows; the procedure may
  // still be called, so the wait is for what was there, not for the end.
  writeStderrLine("info: stopping\n");
  if (CaptureStream* stream = run.stream) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::int64_t(kDrainSeconds * 1000));
    while (stream->undeliveredBytes() != 0 && !stream->outputFailed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  writeStderrLine("info: done\n");
  ::_exit(0);
}

enum class OutageEnd {
  recovered,  // recording again, around the default output of the server that is back
  stopped,    // the stop signal came, or the parent went away
  failed,     // output failed, or nothing came back in time: the line is out
};

// The audio server does not answer: capture keeps its timeline and tries
// again after a growing wait. A server that was only stopped may go on with
// the recording it had: once it answers, the old device still lives and
// callbacks come again, nothing is built. Otherwise the recording is built
// anew (a new tap too, since a restarted server has none of the old
// objects) around the default output, once one can be recorded. The time
// between is silence, placed by the host clock when audio flows again.
OutageEnd rideOutOutage(CaptureRun& run) {
  AudioSystem& audio = run.audio;
  CaptureStream& stream = *run.stream;
  const ServerOutage outage = beginServerOutage(audio);
  const double limit = serverOutageLimitSeconds();
  const std::uint64_t callbacksBefore = stream.callbackCount();
  int answeredWithOldDevice = 0;
  for (int attempt = 0;; ++attempt) {
    StopWait wait;
    wait.inputFd = 0;
    wait.wakeFd = stream.failureWakeFd();
    wait.parentPid = run.parentPid;
    wait.checkInterval = outageRetryDelaySeconds(attempt);
    wait.stillHealthy = [] { return false; };  // the wait is the retry's timer
    stopBuf = 0;
    const StopCause cause = waitForStop(wait, &stopBuf);
    if (cause == StopCause::stopSignal || cause == StopCause::parentGone) return OutageEnd::stopped;
    if (stream.outputFailed()) {
      writeStderrLine(std::string("error: write to standard output failed: ") +
                      std::strerror(stream.outputError()) + "\n");
      return OutageEnd::failed;
    }
    bool rebuilt = false;
    holdFailureReports();
    const StepEnd end = runStep(
        run,
        [&] {
          if (!audioServerAnswers(run.audio)) return false;
          if (run.devices.started && deviceAlive(run.audio, run.devices.aggregateID)) {
            // The old recording gets a try's wait to show it goes on.
            if (stream.callbackCount() != callbacksBefore) return true;
            if (++answeredWithOldDevice < 2) return false;
          }
          CaptureCheck check;
          check.action = CaptureAction::rebuildNewTap;
          check.lost = true;
          check.target = readDefaultOutput(run.audio);
          if (!outputUsable(run.audio, check.target)) return false;
          return rebuildCapture(run, check);
        },
        &rebuilt);
    (void)releaseFailureReports();  // a try that failed is the outage going on
    if (end == StepEnd::abandoned) endAbandoned(run);
    if (end == StepEnd::doneThenStop) return OutageEnd::stopped;
    if (rebuilt) return OutageEnd::recovered;  // built anew, or the old one goes on
    if (run.streamLost || serverOutageTooLong(audio, outage, limit)) {
      writeStderrLine("error: audio device stopped working\n");
      return OutageEnd::failed;
    }
  }
}

// Whether a new default output that the aggregate cannot be moved to needs a
// new aggregate. The aggregate's tap records every process whatever device
// it plays to, so the recording goes on through the held device; only a
// device that should not stay in use is let go. (A backend whose recording
// is tied to the device moves it instead, and never gets here.)
bool followNeedsRebuild(AudioSystem& audio, const CaptureDevices& devices) {
  return keepsDeviceInUse(audio, devices.output.id);
}

// Waits for the stop signal while the device runs, and acts on what the
// periodic check finds: follows a new default output, builds the recording
// again around another device, or ends when nothing is left to record.
int runUntilStopped(CaptureRun& run) {
  AudioSystem& audio = run.audio;
  CaptureStream& stream = *run.stream;
  // Besides the stop byte, capture ends when standard output fails and when
  // the parent application is gone (an orphaned helper would record for
  // hours).
  CaptureCheck check;
  StopWait wait;
  wait.inputFd = 0;
  wait.wakeFd = stream.failureWakeFd();
  wait.parentPid = run.parentPid;
  wait.checkInterval = checkIntervalFor(run.request.blockMs);
  wait.stillHealthy = [&] {
    if (stream.outputFailed()) return false;
    if (!checkStream(audio, run.streamWatch, stream, run.devices.tapID, run.devices.aggregateID)) {
      return false;
    }
    check = checkCapture(audio, run.devices, run.watch, stream.callbackCount());
    if (run.request.microphone) superviseMicrophone(run);
    // Nothing to record from, within the grace: a server that does not
    // answer is an outage at once, which has its own, longer limit.
    if (check.action == CaptureAction::none && check.lost) return audioServerAnswers(audio);
    if (check.action == CaptureAction::none) checkRouting(audio, run.routing, run.devices.output.uid);
    return check.action == CaptureAction::none;
  };
  // A server that does not answer, or that answers as a new one by the time
  // it is asked (it was away while the check or the rebuild ran): an outage.
  const auto serverWasAway = [&] {
    return !audioServerAnswers(audio) ||
           audioServerRestartedSince(audio, run.watch.haveRestartCount, run.watch.restartCount);
  };
  for (;;) {
    stopBuf = 0;
    check = CaptureCheck{};
    const StopCause cause = waitForStop(wait, &stopBuf);
    if (cause == StopCause::stopSignal || cause == StopCause::parentGone) break;
    if (stream.outputFailed()) {
      writeStderrLine(std::string("error: write to standard output failed: ") +
                      std::strerror(stream.outputError()) + "\n");
      return finishFailed(run);
    }
    if (run.streamWatch.formatFailed) return finishFailed(run);  // its line is out
    bool outage = cause == StopCause::unhealthy && check.action == CaptureAction::none;
    if (check.action == CaptureAction::deviceLost) {
      outage = serverWasAway();
      // The check found no usable output while the server stood still; it
      // answers again now, with one: the next check looks again (the
      // recording it had may go on).
      if (!outage && !check.noFirstCallback &&
          outputUsable(audio, readDefaultOutput(audio))) {
        continue;
      }
      if (!outage) {
        writeStderrLine("error: audio device stopped working\n");
        return finishFailed(run);
      }
    }
    if (check.action == CaptureAction::follow) {
      // Where the system can move the recording, it does; where it cannot,
      // the aggregate device is built again around the new output.
      ScopedAudioString uidRef;
      *uidRef.out() = AudioStringCreate(check.target.uid);
      AudioStringRef value = *uidRef.out();
      const AudioObjectPropertyAddress mainPA =
          propAddr(kAudioAggregateDevicePropertyMainSubDevice);
      const OSStatus status = audio.AudioObjectSetPropertyData(
          run.devices.aggregateID, &mainPA, 0, nullptr, sizeof value, &value);
      if (status == 0) {
        writeStderrLine("info: output device changed uid=" + check.target.uid + "\n");
        run.devices.output = check.target;
        run.watch.pendingUID.clear();
        continue;
      }
      if (status != kAudioHardwareUnsupportedOperationError) continue;  // asked again next check
      if (!followNeedsRebuild(audio, run.devices)) {
        run.watch.notFollowedUID = check.target.uid;
        run.watch.pendingUID.clear();
        continue;
      }
      check.action = CaptureAction::rebuild;
    }
    if (check.stalled && check.action != CaptureAction::deviceLost) {
      // The check may have waited on a server that stood still and answers
      // again as it ends: the recording it had then goes on, and a moment
      // tells.
      const std::uint64_t before = stream.callbackCount();
      StopWait moment = wait;
      moment.checkInterval = kStallSecondLookSeconds;
      moment.stillHealthy = [] { return false; };
      stopBuf = 0;
      const StopCause looked = waitForStop(moment, &stopBuf);
      if (looked == StopCause::stopSignal || looked == StopCause::parentGone) break;
      if (stream.callbackCount() != before && !stream.outputFailed()) {
        rearmWatch(audio, run.watch);
        continue;
      }
    }
    bool rebuilt = false;
    const CaptureCheck chosen = check;
    if (!outage) {
      holdFailureReports();
      const StepEnd end = runStep(run, [&] { return rebuildCapture(run, chosen); }, &rebuilt);
      const HeldFailures failures = releaseFailureReports();
      if (end == StepEnd::abandoned) endAbandoned(run);
      if (end == StepEnd::doneThenStop && (rebuilt || run.startInterrupted)) break;
      // A rebuild that failed because the server is stuck or away is the
      // start of an outage, not the end.
      outage = !rebuilt && !run.streamLost && !run.streamWatch.formatFailed &&
               (failures.serverAway || serverWasAway());
      if (!rebuilt && !outage) {
        if (!failures.lines.empty()) writeStderrLine(failures.lines);
        if ((chosen.lost || run.streamLost) && !run.streamWatch.formatFailed) {
          writeStderrLine("error: audio device stopped working\n");
        }
        return finishFailed(run);
      }
    }
    if (outage) {
      const OutageEnd ended = rideOutOutage(run);
      if (ended == OutageEnd::stopped) break;
      if (ended == OutageEnd::failed) return finishFailed(run);
      // The server that is back counts restarts afresh from here.
      run.watch.haveRestartCount = false;
    }
    rearmWatch(audio, run.watch);
  }
  return finishStopped(run);
}

}  // namespace

int runCaptureMode(AudioSystem& audio, bool isProbeMode, const CaptureRequest& request) {
  return runCaptureMode(audio, isProbeMode, systemPreflightLibrary(), request);
}

int runCaptureMode(AudioSystem& audio, bool isProbeMode, const PreflightLibrary& library,
                   const CaptureRequest& request) {
  const std::int32_t parentPid = currentParentPid();
  // A reader that goes away must surface as a failed write, not kill the
  // process before it releases the tap and the device.
  ::signal(SIGPIPE, SIG_IGN);
  const PreflightResult preflight = runPermissionPreflight(library, isProbeMode);
  if (!preflight.goOn) return preflight.exitStatus;

  // A step abandoned at the stop signal ends the process before this frame
  // does, so nothing it refers to goes away under it.
  auto run = std::make_unique<CaptureRun>(audio, parentPid, request);
  bool started = false;
  const StepEnd end = runStep(*run, [&run] { return setUpCapture(*run); }, &started);
  if (end == StepEnd::abandoned) endAbandoned(*run);
  if (end == StepEnd::doneThenStop && run->startInterrupted) return finishStopped(*run);
  if (!started) return 1;
  run->stream->markRunning(audio.AudioGetCurrentHostTime());
  writeStderrLine("info: audio capture running \u2014 waiting for stop signal on stdin\n");
  if (end == StepEnd::doneThenStop) return finishStopped(*run);
  rearmWatch(audio, run->watch);
  return runUntilStopped(*run);
}

}  // namespace corvela
