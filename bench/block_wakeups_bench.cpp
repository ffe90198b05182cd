// Hand-overs of audio to standard output per second on the simulated
// system: 512-frame callbacks of 48 kHz stereo float, a callback every
// 512 / 48000 s of real time, for the given seconds, into a pipe that a
// thread of this program drains. The stream hands audio on by its own
// non-blocking write or by waking the writer thread; with --block-ms 100 it
// should do either about ten times a second, whatever the callback size.
//   bench_block_wakeups SECONDS BLOCK_MS
// Prints "name value" lines for scripts/bench.sh.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/simulated/simulated_audio.h"
#include "capture/realtime/capture_stream.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const double seconds = std::atof(argv[1]);
  const auto blockMs = std::uint32_t(std::atoi(argv[2]));
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::thread reader([fd = fds[0]] {
    char chunk[65536];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  std::uint64_t wakeUps = 0, direct = 0;
  const auto callbacks = std::size_t(seconds * 48000 / 512);
  {
    corvela::CaptureStream stream(fds[1], corvela::CaptureStreamFormat{48000.0, 8});
    stream.setBlockDuration(blockMs);
    if (!stream.startWriter()) return 1;
    std::vector<float> left(512, 0.25f), right(512, -0.25f);
    std::vector<unsigned char> storage(corvela::audioBufferListByteSize(2));
    auto* list = reinterpret_cast<corvela::AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 512 * 4, left.data()};
    list->mBuffers[1] = {1, 512 * 4, right.data()};
    const auto period = std::chrono::nanoseconds(std::int64_t(512 * 1e9 / 48000));
    auto next = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < callbacks; ++c) {
      std::this_thread::sleep_until(next);
      next += period;
      corvela::captureIOProc(0, nullptr, list, nullptr, nullptr, nullptr, &stream);
    }
    wakeUps = stream.writerWakeUps();
    direct = stream.blocksWrittenDirectly();
    stream.endInput();
    stream.waitUntilWritten(5.0);
  }
  ::close(fds[1]);
  reader.join();
  std::printf("callbacks_per_second %.2f\n", double(callbacks) / seconds);
  std::printf("writer_wakeups_per_second %.2f\n", double(wakeUps) / seconds);
  std::printf("handovers_per_second %.2f\n", double(wakeUps + direct) / seconds);
  return 0;
}
