// Prints on standard error, through the code that writes them in capture,
// the lines the Node.js package turns into events: a loss of input, a format
// change converted and one that ends capture, and the silence warning with
// and without its hint, and the microphone's loss and silence. The package's tests read them, so that a change of
// wording here cannot silently stop an event there. One line per event,
// in that order; standard output carries the stream's bytes to nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/realtime/capture_stream.h"
#include "capture/realtime/format_converter.h"
#include "capture/setup/microphone_input.h"
#include "capture/supervision/silence_watch.h"
#include "platform/output.h"

namespace {

using namespace corvela;

void lossOfInput() {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  CaptureStream stream(sink, CaptureStreamFormat{1000.0, 8});
  if (!stream.startWriter()) return;
  std::vector<float> samples(20, 0.25f);
  for (const double start : {0.0, 160.0}) {  // 150 frames at 1 kHz lost between
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
    AudioTimeStamp time{};
    time.mSampleTime = start;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    captureIOProc(0, nullptr, &list, &time, nullptr, nullptr, &stream);
  }
  stream.endInput();
  (void)stream.waitUntilWritten(5.0);
  ::close(sink);
}

AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  format.mBytesPerFrame = 4 * channels;
  format.mBytesPerPacket = 4 * channels;
  format.mFramesPerPacket = 1;
  return format;
}

void formatChanges() {
  FormatWatch watch;
  watch.announced = watch.current = floatFormat(48000, 2);
  std::string line;
  if (noteTapFormat(watch, floatFormat(44100, 1), &line) != FormatChange::none) {
    writeStderrLine(line);
  }
  AudioStreamBasicDescription integer = floatFormat(44100, 2);
  integer.mFormatFlags = kAudioFormatFlagIsPacked;
  integer.mBitsPerChannel = 16;
  integer.mBytesPerFrame = integer.mBytesPerPacket = 4;
  if (noteTapFormat(watch, integer, &line) != FormatChange::none) writeStderrLine(line);
}

}  // namespace

int main() {
  lossOfInput();
  formatChanges();
  writeStderrLine(silenceWarningLine(false, ""));
  writeStderrLine(silenceWarningLine(true, "/Applications/Notes.app/Contents/MacOS/Notes"));
  writeStderrLine(microphoneLostLine(1.25));
  writeStderrLine(microphoneSilenceLine("/Applications/Notes.app/Contents/MacOS/Notes"));
  return 0;
}
