/*
 * Keeps a capture stream in step with what the tap and its aggregate device deliver: the sample
 * format, the place of the tap's buffers, and whether anything but silence arrives.
 * prepareAggregateInput belongs to each newly built aggregate and stores its devices and the
 * current unknown-list count in StreamWatch; checkStream is the repeated check that compares
 * against them. Without that preparation, checkStream does not look up the buffers again. Both
 * first run followDeliveredFormat, and a false from either means that the format cannot be
 * converted, with formatFailed set.
 */
#include "capture/supervision/stream_watch.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "capture/setup/capture_devices.h"
#include "capture/realtime/tap_buffers.h"
#include "platform/output.h"
#include "platform/platform.h"

namespace corvela {

namespace {

// Follows the delivered format: a change is announced and converted, or
// ends capture. A format that cannot be read changes nothing. Besides the
// properties, the frames counted per host second show a rate that no
// property reports.
bool followDeliveredFormat(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                           AudioObjectID tap, AudioObjectID aggregateDevice, bool afterBuild) {
  if (!watch.format) return true;
  std::optional<AudioStreamBasicDescription> now =
      readDeliveredFormat(audio, tap, aggregateDevice);
  if (!now) return true;
  // A new build or a changed property makes the reported rate credible again, so the rate found by
  // counting is dropped.
  if (afterBuild || now->mSampleRate != watch.reportedRate) {
    watch.reportedRate = now->mSampleRate;
    watch.countedRate = 0.0;
  }
  // A counted rate keeps overriding the property while the property stays the same. Otherwise the
  // next check would switch the stream back to the rate already found wrong.
  if (watch.countedRate != 0.0) now->mSampleRate = watch.countedRate;
  // Right after a build the count is left out, so the new aggregate starts from what its
  // properties say.
  const double counted = afterBuild ? 0.0 : stream.measuredSourceRate();
  if (counted > 0.0 && watch.format->current.mSampleRate > 0.0 &&
      std::fabs(counted - watch.format->current.mSampleRate) >
          kRateGuardShare * watch.format->current.mSampleRate) {
    // The measured rate is rounded to a common one first: if 44,090 against a current 48,000
    // exceeds the guard share, the stream is set to 44,100.
    watch.countedRate = rateOfCount(counted);
    now->mSampleRate = watch.countedRate;
  }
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
                           isSigned16Format(*now) ? SampleEncoding::s16 : SampleEncoding::f32,
                           afterBuild);
  }
  return true;
}

}  // namespace

std::optional<AudioStreamBasicDescription> readDeliveredFormat(AudioSystem& audio,
                                                                AudioObjectID tap,
                                                                AudioObjectID aggregateDevice) {
  std::optional<AudioStreamBasicDescription> format = readTapFormat(audio, tap);
  if (!format) return format;
  // The aggregate's nominal rate takes precedence over the tap's own; if it cannot be read, the
  // tap's rate stays. The other fields come from the tap.
  if (const std::optional<double> rate = readNominalRate(audio, aggregateDevice)) {
    format->mSampleRate = *rate;
  }
  return format;
}

double rateOfCount(double framesPerSecond) {
  static constexpr double kCommonRates[] = {8000,  11025, 16000, 22050,  24000,  32000,
                                            44100, 48000, 88200, 96000, 176400, 192000};
  for (const double rate : kCommonRates) {
    // Within one percent counts as a match: 47,900 is 100 away from 48,000, where 480 is allowed.
    // 50,000 fits none and is returned as it is. The bands do not overlap, so the order of the
    // table has no effect.
    if (std::fabs(framesPerSecond - rate) <= 0.01 * rate) return rate;
  }
  return std::round(framesPerSecond);
}

StreamWatch makeStreamWatch(const AudioStreamBasicDescription* announced,
                              std::int32_t parentPid) {
  StreamWatch watch;
  // Both formats start as the announced one, so the first check compares with what was announced.
  // A null pointer leaves `format` empty, which turns format following off.
  if (announced != nullptr) watch.format = FormatWatch{*announced, *announced};
  watch.parentPid = parentPid;
  watch.ownPid = std::int32_t(::getpid());
  watch.own = OwnProcesses{watch.ownPid, parentPid, platform::parentOfProcess};
  watch.recordingPermissionExists = platform::systemAudioRecordingNeedsPermission();
  return watch;
}

bool prepareAggregateInput(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                           AudioObjectID aggregateDevice, AudioObjectID outputDevice,
                           AudioObjectID tap) {
  // Done before anything is stored: on failure the watch keeps its previous devices and the stream
  // its previous buffer places.
  if (!followDeliveredFormat(audio, watch, stream, tap, aggregateDevice, true)) return false;
  const std::optional<AudioStreamBasicDescription> format = readTapFormat(audio, tap);
  watch.aggregateDevice = aggregateDevice;
  watch.outputDevice = outputDevice;
  // Read before the new buffer places are set. A list counted after this point still differs from
  // the stored number and makes checkStream look again; read later, it could be missed.
  watch.unknownListsSeen = stream.unknownListCount();
  stream.setTapBuffers(
      findTapBuffers(audio, aggregateDevice, outputDevice, format ? &*format : nullptr));
  return true;
}

bool checkStream(AudioSystem& audio, StreamWatch& watch, CaptureStream& stream,
                  AudioObjectID tap, AudioObjectID aggregateDevice) {
  if (!followDeliveredFormat(audio, watch, stream, tap, aggregateDevice, false)) return false;

  const std::uint64_t unknownLists = stream.unknownListCount();
  // A moved count triggers one new search for the tap's buffers. The device comparison ensures
  // that the stored output device belongs to this aggregate.
  if (unknownLists != watch.unknownListsSeen && watch.aggregateDevice == aggregateDevice) {
    watch.unknownListsSeen = unknownLists;
    const std::optional<AudioStreamBasicDescription> format = readTapFormat(audio, tap);
    stream.setTapBuffers(
        findTapBuffers(audio, aggregateDevice, watch.outputDevice, format ? &*format : nullptr));
  }

  if (!watch.firstCallbackReported && captureDiagnosticsEnabled()) {
    // While there is no layout yet, the flag stays unset and the next check tries again.
    if (const BufferLayoutSnapshot* layout = stream.firstCallbackLayout()) {
      watch.firstCallbackReported = true;
      writeStderrLine(firstCallbackDiagnosticLine(*layout));
    }
  }

  if (!silenceLineApplies(watch.recordingPermissionExists)) return true;
  const bool audioArrived = stream.audioArrived();
  // The && spares the walk over all processes once its answer is not needed. An unreadable process
  // list counts as nobody playing, so that stretch adds nothing towards the warning.
  const bool othersPlay = silenceWatchNeedsProcesses(watch.silence, audioArrived) &&
                          otherApplicationsPlayOutput(audio, watch.own).value_or(false);
  const double now =
      double(audio.AudioGetCurrentHostTime()) / audio.AudioGetHostClockFrequency();
  switch (checkSilence(watch.silence, now, othersPlay, audioArrived)) {
    case SilenceNews::onlySilence:
      writeStderrLine(silenceWarningLine(watch.recordingPermissionExists,
                                         platform::executablePathOf(watch.parentPid)));
      break;
    case SilenceNews::receivesAudio: writeStderrLine("info: capture receives audio\n"); break;
    case SilenceNews::none: break;
  }
  return true;
}

}  // namespace corvela
