/*
 * Keeps the stream in step with the tap's format and buffer positions and runs the silence watch,
 * with StreamWatch carrying the state from one call to the next. makeStreamWatch sets the starting
 * state; prepareAggregateInput then serves each aggregate build and checkStream each periodic
 * check. Both begin with the same format step, and its false answer goes straight back to the
 * caller before any of their other work.
 */
#include "capture/stream_watch.h"

#include <unistd.h>

#include <string>

#include "capture/capture_devices.h"
#include "capture/tap_buffers.h"
#include "platform/output.h"
#include "platform/platform.h"

namespace corvela {

namespace {

// Follows the tap's format: a change is announced and converted, or ends
// capture. A format that cannot be read changes nothing.
bool followTapFormat(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                     AudioObjectID tap, bool afterBuild) {
  // With no announced format there is nothing to compare against, so the stream's source format is
  // left untouched, even after a build.
  if (!watch.format) return true;
  const std::optional<AudioStreamBasicDescription> now = readTapFormat(audio, tap);
  if (!now) return true;
  std::string line;
  const FormatChange change = noteTapFormat(*watch.format, *now, &line);
  if (change == FormatChange::unconvertible) {
    writeStderrLine(line);
    watch.formatFailed = true;
    return false;
  }
  if (change == FormatChange::converted) writeStderrLine(line);
  // A new aggregate starts a new stretch of audio: the converter starts over.
  if (change == FormatChange::converted || afterBuild) {
    stream.setSourceFormat(now->mSampleRate, now->mChannelsPerFrame,
                           isSigned16Format(*now) ? SampleEncoding::s16 : SampleEncoding::f32);
  }
  return true;
}

}  // namespace

StreamWatch makeStreamWatch(const AudioStreamBasicDescription* announced,
                              std::int32_t parentPid) {
  StreamWatch watch;
  // Both formats in the watch start as the announced one; a null pointer leaves the watch empty,
  // which turns format following off.
  if (announced != nullptr) watch.format = FormatWatch{*announced, *announced};
  watch.parentPid = parentPid;
  watch.ownPid = std::int32_t(::getpid());
  return watch;
}

bool prepareAggregateInput(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                           AudioObjectID aggregateDevice, AudioObjectID outputDevice,
                           AudioObjectID tap) {
  if (!followTapFormat(audio, watch, stream, tap, true)) return false;
  // A failed read is not an error here: the buffer search still runs, with a null format.
  const std::optional<AudioStreamBasicDescription> format = readTapFormat(audio, tap);
  stream.setTapBuffers(
      findTapBuffers(audio, aggregateDevice, outputDevice, format ? &*format : nullptr));
  return true;
}

bool checkStream(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                  AudioObjectID tap) {
  if (!followTapFormat(audio, watch, stream, tap, false)) return false;

  // The flag is set only once a layout exists, so a check that comes before the first callback
  // leaves the report to a later one.
  if (!watch.firstCallbackReported && captureDiagnosticsEnabled()) {
    if (const BufferLayoutSnapshot* layout = stream.firstCallbackLayout()) {
      watch.firstCallbackReported = true;
      writeStderrLine(firstCallbackDiagnosticLine(*layout));
    }
  }

  const bool audioArrived = stream.audioArrived();
  // The process list is read only while the silence watch still needs it. An unreadable list
  // counts as nobody playing, so it cannot bring the warning closer.
  const bool othersPlay = silenceWatchNeedsProcesses(watch.silence, audioArrived) &&
                          otherProcessesPlayOutput(audio, watch.ownPid).value_or(false);
  // Host ticks divided by ticks per second give seconds: 48000000 ticks at 24000000 per second are
  // 2.0.
  const double now =
      double(audio.AudioGetCurrentHostTime()) / audio.AudioGetHostClockFrequency();
  switch (checkSilence(watch.silence, now, othersPlay, audioArrived)) {
    case SilenceNews::onlySilence:
      writeStderrLine(silenceWarningLine(platform::systemAudioRecordingNeedsPermission(),
                                         platform::executablePathOf(watch.parentPid)));
      break;
    case SilenceNews::receivesAudio: writeStderrLine("info: capture receives audio\n"); break;
    case SilenceNews::none: break;
  }
  return true;
}

}  // namespace corvela
