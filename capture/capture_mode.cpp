#include "capture/capture_mode.h"

#include <fcntl.h>
#include <unistd.h>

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

#include "capture/capture_devices.h"
#include "capture/capture_health.h"
#include "capture/routing_watch.h"
#include "capture/capture_stream.h"
#include "capture/sample_rate_text.h"
#include "capture/server_outage.h"
#include "capture/stream_watch.h"
#include "platform/output.h"
#include "platform/stop_wait.h"

namespace corvela {

namespace {

// How long the writer may go on handing over audio after the device stopped.
constexpr double kDrainSeconds = 2.0;
// Once the stop signal came during a step that may block (set-up, a start
// that waits for audio, a rebuild), how long the step may take to return
// before the tool ends without it, so that it ends within a second.
constexpr double kStopPatienceSeconds = 0.8;
// How long a stall is looked at again before the recording is made anew.
constexpr double kStallSecondLookSeconds = 0.3;

unsigned char stopBuf = 0;

// One capture, from set-up to teardown. The main thread owns it; a step
// that may block runs on a thread of its own while the main thread waits
// for the stop signal, and the two share only the atomics.
struct CaptureRun {
  explicit CaptureRun(AudioSystem& system, std::int32_t parent)
      : audio(system), parentPid(parent), routing(makeRoutingWatch(parent)) {}
  AudioSystem& audio;
  std::int32_t parentPid;
  CaptureDevices devices;
  // The IO procedure's client data and the writer thread's work. It
  // outlives the run when the procedure may still be called, or when the
  // writer is still blocked on standard output.
  std::unique_ptr<CaptureStream> streamOwner;
  CaptureStream* stream = nullptr;
  std::optional<AudioStreamBasicDescription> announcedFormat;
  CaptureWatch watch;
  StreamWatch streamWatch;  // the tap's buffers and format, silence, diagnostics
  RoutingWatch routing;     // processes that play where the capture does not record
  std::atomic<bool> inStart{false};         // the step is inside AudioDeviceStart
  std::atomic<std::int64_t> startBegan{0};  // since when, steady clock in ms
  std::atomic<bool> startStopped{false};    // the main thread stopped a blocked start
  bool startInterrupted = false;  // the step's start returned because of the stop signal
  bool streamLost = false;  // the old procedure may still be called: the stream cannot go on
};

// Kept reachable for the rest of the process, never destroyed.
void retain(CaptureRun& run) {
  static auto* const retained = new std::vector<std::unique_ptr<CaptureStream>>;
  if (run.streamOwner) retained->push_back(std::move(run.streamOwner));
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

// A start that the stop signal ended is no failure to report: the stop
// goes on as usual.
bool interruptedByStop(CaptureRun& run, OSStatus status) {
  run.startInterrupted = status != 0 && run.startStopped.load();
  return run.startInterrupted;
}

// Releases after a failed step; the stream is kept when the procedure may
// still be called.
void releaseAfterFailure(CaptureRun& run) {
  if (!releaseCaptureObjects(run.audio, run.devices)) {
    run.streamLost = true;
    retain(run);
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
  if (!createTap(audio, run.devices)) return false;
  run.devices.tapFormat = readTapFormat(audio, run.devices.tapID);
  if (run.devices.tapFormat) writeStderrLine(formatLine(*run.devices.tapFormat));
  run.announcedFormat = run.devices.tapFormat;
  writeStderrLine("info: tap created uid=" + run.devices.tapUID + "\n");
  if (!buildAggregate(audio, run.devices, output)) {
    releaseAfterFailure(run);
    return false;
  }
  writeStderrLine("info: aggregate device ready\n");

  run.streamOwner = std::make_unique<CaptureStream>(
      1, captureStreamFormat(run.announcedFormat ? &*run.announcedFormat : nullptr));
  run.stream = run.streamOwner.get();
  run.stream->setHostClock(&audio);
  run.streamWatch = makeStreamWatch(run.announcedFormat ? &*run.announcedFormat : nullptr,
                                    run.parentPid);
  if (!prepareAggregateInput(audio, run.streamWatch, *run.stream, run.devices.aggregateID,
                             run.devices.output.id, run.devices.tapID) ||
      !registerIOProc(audio, run.devices, captureIOProc, run.stream)) {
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
  if (!tearDownAggregate(audio, run.devices)) {
    run.streamLost = true;  // two procedures must never feed one stream
    return false;
  }
  if (check.action == CaptureAction::rebuildNewTap) {
    (void)audio.AudioHardwareDestroyProcessTap(run.devices.tapID);
    run.devices.tapID = kAudioObjectUnknown;
    if (!createTap(audio, run.devices)) return false;
  }
  run.devices.tapFormat = readTapFormat(audio, run.devices.tapID);
  if (!buildAggregate(audio, run.devices, check.target)) return false;
  if (!prepareAggregateInput(audio, run.streamWatch, *run.stream, run.devices.aggregateID,
                             run.devices.output.id, run.devices.tapID)) {
    return false;
  }
  if (!registerIOProc(audio, run.devices, captureIOProc, run.stream)) return false;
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

enum class StepEnd {
  done,          // the step returned; its answer is in *result
  doneThenStop,  // the same, and the stop signal came while it ran
  abandoned,     // the stop signal came and the step is still blocked
};

// Runs a step that may block on a thread of its own, while the main thread
// waits for the stop signal. When the signal comes first, the step goes on
// (its calls are quick), except that a start that blocks (still inside after
// 0.2 s) is stopped, again every 0.1 s in case it had not begun to wait yet;
// a step still blocked after a short while is left behind.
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
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::int64_t(kStopPatienceSeconds * 1000));
  while (!finished->load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < deadline) {
    if (run.inStart.load(std::memory_order_acquire) &&
        steadyMilliseconds() - run.startBegan.load(std::memory_order_relaxed) >= 200) {
      run.startStopped.store(true);
      (void)run.audio.AudioDeviceStop(run.devices.aggregateID, run.devices.ioProcID);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!finished->load(std::memory_order_acquire)) {
    worker.detach();  // it still uses the step and the pipe: both stay
    return StepEnd::abandoned;
  }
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
  const bool quiet = releaseCaptureObjects(run.audio, run.devices);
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
  const bool quiet = releaseCaptureObjects(run.audio, run.devices) && !run.streamLost;
  CaptureStream& stream = *run.stream;
  if (quiet) stream.endInput();
  if (!quiet || stream.outputFailed() || !stream.waitUntilWritten(kDrainSeconds)) {
    stream.abandon();
    retain(run);
  }
  return 1;
}

[[noreturn]] void endAbandoned() {
  // A step is still blocked inside the audio system: the objects it made
  // are private to this process and go with it.
  writeStderrLine("info: stopping\n");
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
    if (end == StepEnd::abandoned) endAbandoned();
    if (end == StepEnd::doneThenStop) return OutageEnd::stopped;
    if (rebuilt) return OutageEnd::recovered;  // built anew, or the old one goes on
    if (run.streamLost || serverOutageTooLong(audio, outage, limit)) {
      writeStderrLine("error: audio device stopped working\n");
      return OutageEnd::failed;
    }
  }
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
  wait.stillHealthy = [&] {
    if (stream.outputFailed()) return false;
    if (!checkStream(audio, run.streamWatch, stream, run.devices.tapID)) return false;
    check = checkCapture(audio, run.devices, run.watch, stream.callbackCount());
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
    bool outage = false;
    if (check.action == CaptureAction::deviceLost) {
      outage = serverWasAway();
      // The check found no usable output while the server stood still; it
      // answers again now, with one: the next check looks again (the
      // recording it had may go on).
      if (!outage && !(check.stalled && run.watch.remadeForStall) &&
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
        rearmWatch(audio, run.watch, false);
        continue;
      }
    }
    bool rebuilt = false;
    const CaptureCheck chosen = check;
    if (!outage) {
      holdFailureReports();
      const StepEnd end = runStep(run, [&] { return rebuildCapture(run, chosen); }, &rebuilt);
      const HeldFailures failures = releaseFailureReports();
      if (end == StepEnd::abandoned) endAbandoned();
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
    // After an outage the new recording's first block may take as long as
    // after a stall.
    rearmWatch(audio, run.watch, chosen.stalled || outage);
  }
  return finishStopped(run);
}

}  // namespace

int runCaptureMode(AudioSystem& audio, bool isProbeMode) {
  return runCaptureMode(audio, isProbeMode, systemPreflightLibrary());
}

int runCaptureMode(AudioSystem& audio, bool isProbeMode, const PreflightLibrary& library) {
  const std::int32_t parentPid = currentParentPid();
  // A reader that goes away must surface as a failed write, not kill the
  // process before it releases the tap and the device.
  ::signal(SIGPIPE, SIG_IGN);
  const PreflightResult preflight = runPermissionPreflight(library, isProbeMode);
  if (!preflight.goOn) return preflight.exitStatus;

  // A step abandoned at the stop signal ends the process before this frame
  // does, so nothing it refers to goes away under it.
  auto run = std::make_unique<CaptureRun>(audio, parentPid);
  bool started = false;
  const StepEnd end = runStep(*run, [&run] { return setUpCapture(*run); }, &started);
  if (end == StepEnd::abandoned) endAbandoned();
  if (end == StepEnd::doneThenStop && run->startInterrupted) return finishStopped(*run);
  if (!started) return 1;
  run->stream->markRunning(audio.AudioGetCurrentHostTime());
  writeStderrLine("info: audio capture running \u2014 waiting for stop signal on stdin\n");
  if (end == StepEnd::doneThenStop) return finishStopped(*run);
  rearmWatch(audio, run->watch, false);
  return runUntilStopped(*run);
}

}  // namespace corvela
