// The pieces capture keeps an eye on, on their own: where the tap's buffers
// lie in the aggregate's input list, the converter that keeps the announced
// format, and the silent-tap watchdog on an injected clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/realtime/capture_stream.h"
#include "capture/realtime/format_converter.h"
#include "capture/supervision/silence_watch.h"
#include "capture/realtime/tap_buffers.h"
#include "std_streams.h"

namespace corvela {
namespace {

using Channels = std::vector<std::uint32_t>;

// Exercises the route tap audio takes before it is written: locateTapBuffers finds the tap's run
// in an aggregate's channel counts, tapBuffersOf takes it from a delivered list, noteTapFormat
// judges a format change, and FormatConverter brings samples to the announced rate and channels.
// One test drives captureIOProc through a CaptureStream into a pipe, joining conversion with gap
// filling. The silence tests step a watch through times they supply and ask simulated processes
// whether others play. Both kinds of watch remember earlier calls, so the table loops build a
// fresh one per case.
TEST(TapBuffers, FoundBesideTheOutputDevicesOwnInputs) {
  const struct {
    const char* label;
    Channels aggregate;
    std::optional<Channels> device;
    Channels tap;
    TapBufferRange expected;  // count 0: unknown
  } cases[] = {
      {"the tap alone", {2}, Channels{}, {2}, {0, 1, 1}},
      {"mono microphone first", {1, 2}, Channels{1}, {2}, {1, 1, 2}},
      {"mono microphone last", {2, 1}, Channels{1}, {2}, {0, 1, 2}},
      {"planar tap, microphone first", {1, 1, 1}, Channels{1}, {1, 1}, {1, 2, 3}},
      {"two microphone streams last", {2, 1, 1}, Channels{1, 1}, {2}, {0, 1, 3}},
      {"the device's inputs unreadable: the one run shaped like the tap", {1, 2}, std::nullopt,
       {2}, {1, 1, 2}},
      {"a stereo microphone beside a stereo tap: the later run", {2, 2}, Channels{2}, {2},
       {1, 1, 2}},
      {"the device's inputs do not match: the later run shaped like the tap", {2, 4, 2},
       Channels{1}, {2}, {2, 1, 3}},
      {"nothing shaped like the tap", {1, 1}, Channels{1}, {2}, {}},
      {"an empty list", {}, Channels{}, {2}, {}},
  };
  // The device's own inputs tell which end is the tap's: {2, 1} beside a device with {1} leaves
  // the leading 2, so first is 0, count 1 and listSize 2. When both ends fit, as in {2, 2}, the
  // later run wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TapBufferRange range = locateTapBuffers(c.aggregate, c.device, c.tap);
    EXPECT_EQ(range.count, c.expected.count);
    if (c.expected.count == 0) continue;
    EXPECT_EQ(range.first, c.expected.first);
    EXPECT_EQ(range.listSize, c.expected.listSize);
  }
}

TEST(TapBuffers, ALayoutAppliesOnlyToListsOfItsShape) {
  // AudioBufferList declares room for one buffer and continues past its end, so three buffers need
  // storage sized by hand; the vector owns it and must outlive the list pointer.
  std::vector<unsigned char> storage(audioBufferListByteSize(3));
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = 3;
  list->mBuffers[0].mNumberChannels = 1;
  list->mBuffers[1].mNumberChannels = 2;
  list->mBuffers[2].mNumberChannels = 1;
  // Buffer 1 alone belongs to the tap in a list of three with 1, 2 and 1 channels; the shape tells
  // apart a list of equal length but other channels.
  const TapBufferRange microphoneFirst{1, 1, 3, shapeOf({1, 2, 1})};
  TapBuffers taken = tapBuffersOf(list, microphoneFirst);
  EXPECT_EQ(taken.buffers, &list->mBuffers[1]);
  EXPECT_EQ(taken.count, 1u);

  // Another configuration: another length, or the same length with other
  // channels, gives nothing to take.
  list->mBuffers[1].mNumberChannels = 1;
  EXPECT_EQ(tapBuffersOf(list, microphoneFirst).count, 0u);
  // The channels are put back first, so that the shorter length is the only reason left to refuse.
  list->mBuffers[1].mNumberChannels = 2;
  list->mNumberBuffers = 2;
  EXPECT_EQ(tapBuffersOf(list, microphoneFirst).count, 0u);
  // Without a layout, the list is taken whole.
  taken = tapBuffersOf(list, TapBufferRange{});
  EXPECT_EQ(taken.buffers, &list->mBuffers[0]);
  EXPECT_EQ(taken.count, 2u);
}

TEST(TapBuffers, ReadFromTheInputConfigurationOfTheAggregateAndTheDevice) {
  SimulatedAudioSystem audio;
  audio.setDefaultOutputDevice(0x50, "headset");
  audio.setDeviceInputs("headset", {1}, SimulatedAudioSystem::InputOrder::microphoneFirst);
  AudioObjectID tap = 0;
  TapDescription description = stereoGlobalTapButExcludeProcesses({});
  description.uuid = "5C1F0A4E-2B7D-4C39-9E41-0D6A7B3E8F12";
  ASSERT_EQ(audio.AudioHardwareCreateProcessTap(description, &tap), 0);
  AggregateDeviceDescription aggregate;
  aggregate.subDevices = {{"headset"}};
  // The aggregate names its tap by UUID, so the description gets its uuid before the tap is
  // created and the same text is repeated here.
  aggregate.taps = {{description.uuid, true}};
  AudioObjectID device = 0;
  ASSERT_EQ(audio.AudioHardwareCreateAggregateDevice(aggregate, &device), 0);

  EXPECT_EQ(readInputChannels(audio, device), (Channels{1, 2}));
  EXPECT_EQ(readInputChannels(audio, 0x50), (Channels{1}));
  EXPECT_EQ(readInputChannels(audio, 0x77), std::nullopt);  // no such device
  const TapBufferRange range = findTapBuffers(audio, device, 0x50, nullptr);
  EXPECT_EQ(range.first, 1u);
  EXPECT_EQ(range.count, 1u);

  EXPECT_EQ(aggregateDiagnosticLine(Channels{1, 2}, range),
            "info: diagnostic: aggregate input streams=2 channels=1,2 tap buffers=1-1\n");
  EXPECT_EQ(aggregateDiagnosticLine(std::nullopt, TapBufferRange{}),
            "info: diagnostic: aggregate input streams=0 channels= tap buffers=unknown\n");
}

AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = format.mBytesPerFrame = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

TEST(FormatChange, ConvertibleChangesAreAnnouncedAndOthersEndCapture) {
  const AudioStreamBasicDescription announced = floatFormat(48000, 2);
  AudioStreamBasicDescription int16 = floatFormat(48000, 2);
  int16.mFormatFlags = 1u << 2;  // signed integer
  int16.mBitsPerChannel = 16;
  AudioStreamBasicDescription planar = announced;
  planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  const struct {
    const char* label;
    AudioStreamBasicDescription now;
    FormatChange change;
    const char* line;
  } cases[] = {
      {"unchanged", announced, FormatChange::none, ""},
      {"only the interleaving", planar, FormatChange::none, ""},
      {"another rate", floatFormat(16000, 2), FormatChange::converted,
       "info: audio format changed: 48000.0 Hz 2 ch \u2192 16000.0 Hz 2 ch (converted to 48000.0 "
       "Hz 2 ch)\n"},
      {"mono", floatFormat(48000, 1), FormatChange::converted,
       "info: audio format changed: 48000.0 Hz 2 ch \u2192 48000.0 Hz 1 ch (converted to 48000.0 "
       "Hz 2 ch)\n"},
      {"six channels", floatFormat(44100, 6), FormatChange::unconvertible,
       "error: audio format changed: 48000.0 Hz 2 ch \u2192 44100.0 Hz 6 ch\n"},
      {"16-bit integers", int16, FormatChange::unconvertible,
       "error: audio format changed: 48000.0 Hz 2 ch \u2192 48000.0 Hz 2 ch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The watch holds the announced format and the one last seen, which start equal. Reusing it
    // would make one case's format the starting point of the next.
    FormatWatch watch{announced, announced};
    std::string line;
    EXPECT_EQ(noteTapFormat(watch, c.now, &line), c.change);
    EXPECT_EQ(line, c.line);
  }

  // A second change names the format before it; going back is a change too.
  FormatWatch watch{announced, announced};
  std::string line;
  noteTapFormat(watch, floatFormat(16000, 2), &line);
  EXPECT_EQ(noteTapFormat(watch, floatFormat(16000, 2), &line), FormatChange::none);
  // The return to 48 kHz is measured against the 16 kHz last seen, not against the announced
  // format, so it is reported although source and target now agree.
  EXPECT_EQ(noteTapFormat(watch, announced, &line), FormatChange::converted);
  EXPECT_EQ(line, "info: audio format changed: 16000.0 Hz 2 ch \u2192 48000.0 Hz 2 ch (converted to "
                  "48000.0 Hz 2 ch)\n");

  // A stream announced in a format the converter cannot write ends at any change.
  FormatWatch integers{int16, int16};
  // The target decides too: float stereo at another rate converts for a float announcement, but
  // not for 16-bit integers.
  EXPECT_EQ(noteTapFormat(integers, floatFormat(44100, 2), &line), FormatChange::unconvertible);
}

// Converts interleaved blocks of the given sizes, all from one signal.
std::vector<float> convertInBlocks(FormatConverter& converter, const std::vector<float>& source,
                                   std::uint32_t channels, const std::vector<std::size_t>& blocks) {
  std::vector<float> out;
  // Positions and block sizes count frames, so sample offsets are multiplied by the channel count.
  // The blocks must not add up to more frames than the source holds, since no bound is checked
  // here.
  std::size_t at = 0;
  for (std::size_t frames : blocks) {
    AudioBuffer buffer{channels, std::uint32_t(frames * channels * sizeof(float)),
                       const_cast<float*>(source.data() + at * channels)};
    const std::size_t produced = converter.convert(sourceBlockOf(&buffer, 1));
    // The converter returns frames, fewer than the rate ratio suggests while the resampler waits
    // for later input. That many interleaved frames are copied out before the next call.
    out.insert(out.end(), converter.output(),
               converter.output() + produced * converter.outputChannels());
    at += frames;
  }
  return out;
}

// Sets the source rate and then restarts the converter, ahead of its first block. The returned
// reference is the argument itself, so calls can be nested while the caller keeps the converter
// alive.
FormatConverter& prepared(FormatConverter& converter, double sourceRate) {
  converter.prepare(sourceRate, true);
  converter.restart();
  return converter;
}

TEST(FormatConverter, AnotherRateComesOutAtTheAnnouncedRateWhateverTheBlocks) {
  // 16 kHz stereo, left and right apart, to 48 kHz: the same frames whatever
  // the blocks, three per source frame but for the resampler's look-ahead.
  const std::size_t sourceFrames = 1600;
  std::vector<float> source;
  for (std::size_t i = 0; i < sourceFrames; ++i) {
    source.push_back(0.5f);
    source.push_back(-0.25f);
  }
  FormatConverter whole(48000, 2);
  const std::vector<float> reference = convertInBlocks(prepared(whole, 16000), source, 2, {1600});
  // A second converter, so that no state carries over from the first run. The blocks again add up
  // to 1600, and the exact comparison fails if filter state is lost at a boundary, even around the
  // blocks of 7 and 1 frames.
  FormatConverter pieces(48000, 2);
  EXPECT_EQ(convertInBlocks(prepared(pieces, 16000), source, 2, {160, 160, 480, 7, 1, 792}),
            reference);
  // Three times 1600 is 4800 frames, less three times 48 for the look-ahead: 4656, give or take
  // one.
  ASSERT_NEAR(double(reference.size() / 2), 3.0 * 1600 - 3.0 * 48, 1.0);
  // Past the start, where the filter rings in from silence, the levels hold.
  for (std::size_t k = 200; k < reference.size() / 2; ++k) {
    ASSERT_NEAR(reference[2 * k], 0.5f, 1e-3) << k;
    ASSERT_NEAR(reference[2 * k + 1], -0.25f, 1e-3) << k;
  }

  // Down, and from 44.1 kHz up: the length follows the time.
  FormatConverter down(16000, 2);
  std::vector<float> second(2 * 48000, 0.25f);
  // One second of input, 480 + 32000 + 15520 = 48000 frames, must give about 16000; the tolerance
  // leaves room for frames held back as look-ahead.
  EXPECT_NEAR(double(convertInBlocks(prepared(down, 48000), second, 2, {480, 32000, 15520}).size() /
                     2),
              16000.0, 50.0);
  FormatConverter up(48000, 2);
  std::vector<float> cd(2 * 44100, 0.25f);
  EXPECT_NEAR(double(convertInBlocks(prepared(up, 44100), cd, 2,
                                     {441, 4410, 4410, 4410, 4410, 4410, 4410, 4410, 4410, 4410,
                                      3969})
                         .size() /
                     2),
              48000.0, 60.0);
}

TEST(FormatConverter, ChannelCountsMeetTheAnnouncedOnes) {
  const std::vector<float> mono{0.5f, -0.25f, 1.0f};
  FormatConverter toStereo(48000, 2);
  // Equal rates lose nothing to look-ahead: three mono frames give three stereo frames, each
  // sample copied to both sides.
  EXPECT_EQ(convertInBlocks(prepared(toStereo, 48000), mono, 1, {3}),
            (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f, 1.0f, 1.0f}));

  const std::vector<float> stereo{0.5f, 0.25f, -1.0f, 0.0f};
  FormatConverter toMono(48000, 1);
  // Stereo becomes mono by averaging: (0.5 + 0.25) / 2 is 0.375, and (-1.0 + 0.0) / 2 is -0.5.
  EXPECT_EQ(convertInBlocks(prepared(toMono, 48000), stereo, 2, {2}),
            (std::vector<float>{0.375f, -0.5f}));

  // Two one-channel buffers are the left and right channels.
  const float left[] = {0.1f, 0.2f};
  const float right[] = {-0.1f, -0.2f};
  // Each buffer carries one channel and its size in bytes: two floats, 8 bytes, so together they
  // hold two frames, not four.
  AudioBuffer planar[2] = {{1, sizeof left, const_cast<float*>(left)},
                           {1, sizeof right, const_cast<float*>(right)}};
  FormatConverter same(48000, 2);
  const std::size_t frames = prepared(same, 48000).convert(sourceBlockOf(planar, 2));
  EXPECT_EQ(std::vector<float>(same.output(), same.output() + 2 * frames),
            (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f}));
}

// While converting, the device counts frames of the tap's rate: a
// contiguous source stays contiguous, and a jump is silence of its length
// in time, written at the announced rate.
TEST(FormatConverter, InputLostWhileConvertingIsSilenceOfItsLengthAtTheAnnouncedRate) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // 64 KiB: holds the whole stream
  testing::RedirectedStdStreams streams("");
  CaptureStream stream(fds[1], CaptureStreamFormat{48000.0, 8});
  ASSERT_TRUE(stream.startWriter());
  // Output frames are 8 bytes, two floats, at 48 kHz. The tap's 16 kHz stereo is set before the
  // first callback, so a block of 160 frames stands for 480 at the output.
  stream.setSourceFormat(16000.0, 2);
  std::vector<float> samples(2 * 160, 0.5f);
  std::vector<unsigned char> storage(audioBufferListByteSize(1));
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = 1;
  list->mBuffers[0] = {2, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
  // The second block ends at frame 320 and the third starts at 1920, so 1600 frames are missing;
  // at 48 kHz that time is 4800 frames.
  for (double start : {0.0, 160.0, 320.0 + 1600.0}) {  // 0.1 s of the tap lost before the third
    AudioTimeStamp time{};
    time.mSampleTime = start;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    captureIOProc(0, nullptr, list, &time, nullptr, nullptr, &stream);
  }
  // No callbacks follow, so the writer can drain what is queued; the wait gives it up to five
  // seconds before the pipe is read.
  stream.endInput();
  EXPECT_TRUE(stream.waitUntilWritten(5.0));
  streams.finish();
  ::close(fds[1]);
  // The write end is closed just above; while it stayed open, the read loop would wait for more
  // instead of meeting the end of the pipe.
  const std::string out = testing::readWholeFile(fds[0]);
  ::close(fds[0]);
  // 480 + 480 frames of audio less the resampler's look-ahead (48 source
  // frames), 4800 of silence, 480 of audio.
  ASSERT_EQ(out.size(), (336 + 480 + 4800 + 480) * 8u);
  std::vector<float> floats(out.size() / sizeof(float));
  std::memcpy(floats.data(), out.data(), out.size());
  // Silence starts after 336 + 480 = 816 frames, at float 1632, and covers 9600 floats that must
  // be exactly zero, not merely quiet.
  EXPECT_EQ(std::count(floats.begin() + 2 * (336 + 480), floats.begin() + 2 * (336 + 480 + 4800),
                       0.0f),
            2 * 4800);
  EXPECT_EQ(streams.err,
            "info: 0.10 s of audio lost by the audio system; silence written in its place\n");
}

TEST(SilenceWatch, WarnsOnceAfterThirtySecondsOfOthersPlayingAndOnceWhenAudioComes) {
  struct Step {
    double now;
    bool othersPlay;
    bool audio;
    SilenceNews news;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"30 s in total, with a pause that does not count",
       {{0, true, false, SilenceNews::none},
        {20, true, false, SilenceNews::none},
        {100, false, false, SilenceNews::none},
        {109, true, false, SilenceNews::none},
        {110, true, false, SilenceNews::onlySilence},
        {200, true, false, SilenceNews::none},
        {201, true, true, SilenceNews::receivesAudio},
        {202, true, true, SilenceNews::none}}},
      {"nothing else plays: never",
       {{0, false, false, SilenceNews::none}, {1000, false, false, SilenceNews::none}}},
      {"audio before the warning: nothing to tell",
       {{0, true, false, SilenceNews::none},
        {29, true, true, SilenceNews::none},
        {100, true, true, SilenceNews::none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SilenceWatch watch;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.now);
      // An interval counts by what is reported at its end: 0 to 20 adds 20 s, 20 to 100 adds none
      // because nothing else plays at 100, then 9 s and 1 s reach 30 at time 110.
      EXPECT_EQ(checkSilence(watch, step.now, step.othersPlay, step.audio), step.news);
    }
  }
}

TEST(SilenceWatch, OtherProcessesAreThoseOfAnotherPid) {
  SimulatedAudioSystem audio;
  const std::int32_t own = std::int32_t(::getpid());
  audio.setProcesses({{10, own, std::string("tech.corvela.desktop"), 0, 1},
                      {11, 4242, std::string("com.example.player"), 0, 0}});
  // The tool's own process plays here and does not count. Below, only the last number of the other
  // process's entry changes, from 0 to 1, and that turns the answer to true.
  EXPECT_EQ(otherProcessesPlayOutput(audio, own), false);
  audio.setProcesses({{10, own, std::string("tech.corvela.desktop"), 0, 1},
                      {11, 4242, std::string("com.example.player"), 0, 1}});
  EXPECT_EQ(otherProcessesPlayOutput(audio, own), true);
  audio.failRead(11, kAudioProcessPropertyPID, kAudioHardwareBadObjectError);  // gone
  // A process whose pid cannot be read is passed over although it is set as playing, and its
  // failure does not make the whole answer unknown.
  EXPECT_EQ(otherProcessesPlayOutput(audio, own), false);
  // A list that cannot be read says nothing either way.
  audio.failRead(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                 kAudioHardwareUnspecifiedError);
  EXPECT_EQ(otherProcessesPlayOutput(audio, own), std::nullopt);
}

TEST(SilenceWatch, TheWarningNamesThePermissionOnlyWhereOneExists) {
  // With false the path argument is left out of the line; with true it is printed inside the
  // permission hint.
  EXPECT_EQ(silenceWarningLine(false, "/usr/bin/corvela"),
            "info: capture has received only silence for 30 s while other applications play "
            "audio\n");
  EXPECT_EQ(silenceWarningLine(true, "/Applications/Corvela.app/Contents/MacOS/Corvela"),
            "info: capture has received only silence for 30 s while other applications play audio "
            "\u2014 System Audio Recording may not be allowed for the application that started "
            "this tool (/Applications/Corvela.app/Contents/MacOS/Corvela), or its Info.plist "
            "lacks NSAudioCaptureUsageDescription\n");
}

}  // namespace
}  // namespace corvela
