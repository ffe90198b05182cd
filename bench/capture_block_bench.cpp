// The two-buffer path of the capture callback against memcpy of the same
// number of bytes, in the same run: the interleaving step alone against
// memcpy, and the whole path (interleaving and one write to /dev/null)
// against memcpy followed by the same write. scripts/bench.sh reports the
// ratios of their throughputs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/capture_block.h"
#include "capture/realtime/capture_stream.h"

namespace {

// Two channels of `frames` samples each, as the device hands them over.
struct StereoInput {
  explicit StereoInput(std::size_t frames)
      : left(frames), right(frames), storage(corvela::audioBufferListByteSize(2)) {
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = float(i) * 0.5f;
      right[i] = -float(i) * 0.25f;
    }
    list = reinterpret_cast<corvela::AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    const auto bytes = std::uint32_t(frames * sizeof(float));
    list->mBuffers[0] = {1, bytes, left.data()};
    list->mBuffers[1] = {1, bytes, right.data()};
  }
  std::vector<float> left, right;
  std::vector<unsigned char> storage;
  corvela::AudioBufferList* list = nullptr;
};

int openDevNull() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void interleaveAndWrite(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  StereoInput input(frames);
  const int fd = openDevNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvela::writeCaptureBlock(fd, input.list));
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

// The interleaving step alone: both channels into the block, left, right, ...
void interleaveOnly(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  StereoInput input(frames);
  std::vector<float> block(2 * frames);
  for (auto _ : state) {
    corvela::interleaveStereo(input.left.data(), input.right.data(), frames, block.data());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

// The path the tool uses for two buffers: interleaved straight into the
// capture ring, which goes round as the writer empties it.
void ringInterleave(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  StereoInput input(frames);
  corvela::ByteRing ring(1 << 16);
  for (auto _ : state) {
    ring.putInterleaved(0, input.left.data(), input.right.data(), frames);
    ring.publish(8 * frames);
    ring.release(8 * frames);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

// The floor: the same bytes copied once into a block that already exists.
void memcpyBaseline(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  StereoInput input(frames);
  std::vector<float> block(2 * frames);
  for (auto _ : state) {
    std::memcpy(block.data(), input.left.data(), frames * sizeof(float));
    std::memcpy(block.data() + frames, input.right.data(), frames * sizeof(float));
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

// The same bytes copied and then written with one call: what any two-buffer
// path has to pay at least, the system call included.
void memcpyAndWrite(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  StereoInput input(frames);
  std::vector<float> block(2 * frames);
  const int fd = openDevNull();
  for (auto _ : state) {
    std::memcpy(block.data(), input.left.data(), frames * sizeof(float));
    std::memcpy(block.data() + frames, input.right.data(), frames * sizeof(float));
    benchmark::DoNotOptimize(::write(fd, block.data(), block.size() * sizeof(float)));
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

// The one-buffer path with as many bytes as the interleaved block: the write
// alone, without the interleaving, the allocation and the zero fill.
void singleBufferWrite(benchmark::State& state) {
  const auto frames = std::size_t(state.range(0));
  std::vector<float> samples(2 * frames, 0.5f);
  std::vector<unsigned char> storage(corvela::audioBufferListByteSize(1));
  auto* list = reinterpret_cast<corvela::AudioBufferList*>(storage.data());
  list->mNumberBuffers = 1;
  list->mBuffers[0] = {2, std::uint32_t(samples.size() * sizeof(float)), samples.data()};
  const int fd = openDevNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvela::writeCaptureBlock(fd, list));
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(8 * frames));
}

}  // namespace

// 480 frames: 10 ms at 48 kHz, the block the Linux backend delivers; 512 is a
// usual Core Audio buffer; 4096 a long one.
BENCHMARK(ringInterleave)->Arg(480)->Arg(512)->Arg(4096);
BENCHMARK(interleaveOnly)->Arg(480)->Arg(512)->Arg(4096);
BENCHMARK(interleaveAndWrite)->Arg(480)->Arg(512)->Arg(4096);
BENCHMARK(memcpyBaseline)->Arg(480)->Arg(512)->Arg(4096);
BENCHMARK(memcpyAndWrite)->Arg(480)->Arg(512)->Arg(4096);
BENCHMARK(singleBufferWrite)->Arg(480)->Arg(512)->Arg(4096);

BENCHMARK_MAIN();
