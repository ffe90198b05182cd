#include "tests/pulse/pulse_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace corvela::pulsetest {

namespace {

bool runScript(const std::string& command, const std::string& dir) {
  const std::string script = std::string(CORVELA_SOURCE_DIR) + "/scripts/" +
                             (onPipeWire() ? "pipewire-server.sh" : "pulse-server.sh");
  const std::string line = "'" + script + "' " + command + " '" + dir + "' >/dev/null";
  return std::system(line.c_str()) == 0;
}

std::string makeTempDir(const char* pattern) {
  std::string path = (std::filesystem::temp_directory_path() / pattern).string();
  if (::mkdtemp(path.data()) == nullptr) return {};
  return path;
}

}  // namespace

bool onPipeWire() {
  const char* kind = std::getenv("CORVELA_SOUND_SERVER");
  return kind != nullptr && std::string(kind) == "pipewire";
}

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

PrivateServer::PrivateServer() : dir_(makeTempDir("corvela-pulse-test.XXXXXX")) {
  address_ = "unix:" + dir_ + "/native";
  start();
}

PrivateServer::~PrivateServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivateServer::start() {
  if (!runScript("start", dir_)) std::fprintf(stderr, "could not start a server in %s\n", dir_.c_str());
}

void PrivateServer::stop() { runScript("stop", dir_); }

pid_t PrivateServer::pid() const {
  std::ifstream file(dir_ + "/pid");
  pid_t value = 0;
  return file >> value ? value : 0;
}

namespace {

// A process of that name in the session the leader started.
pid_t sessionProcess(pid_t leader, const std::string& name) {
  // The script starts the session as the leader of a session of its own.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    if (rest >> state >> parent >> group >> session && session == leader) {
      return pid_t(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

}  // namespace

pid_t PrivateServer::pulseServerPid() const {
  const pid_t leader = pid();
  return onPipeWire() && leader > 0 ? sessionProcess(leader, "pipewire-pulse") : leader;
}

pid_t PrivateServer::audioServerPid() const {
  const pid_t leader = pid();
  return onPipeWire() && leader > 0 ? sessionProcess(leader, "pipewire") : leader;
}

std::vector<std::string> PrivateServer::clientEnvironment() const {
  return {"PULSE_SERVER=" + address_, "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
          "PIPEWIRE_RUNTIME_DIR=" + dir_ + "/runtime"};
}

namespace {
PrivateServer* ownSharedServer() {
  static std::unique_ptr<PrivateServer> server;
  if (!server) server = std::make_unique<PrivateServer>();
  return server.get();
}
}  // namespace

std::string sharedServerAddress() {
  const char* given = std::getenv("PULSE_SERVER");
  if (given != nullptr && *given != '\0') return given;
  return ownSharedServer()->address();
}

std::vector<std::string> sharedServerEnvironment() {
  const char* given = std::getenv("PULSE_SERVER");
  if (given != nullptr && *given != '\0') return {};  // children inherit it
  return ownSharedServer()->clientEnvironment();
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             bool captureOutput) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (captureOutput && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
                        ::pipe2(err, O_CLOEXEC) != 0)) {
    return;
  }
  // Writing to a child that has gone must fail, not kill the test by SIGPIPE
  // before it can say what went wrong.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (captureOutput) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    } else {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (captureOutput) {
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back(&Child::collect, this, out[0], &out_);
    readers_.emplace_back(&Child::collect, this, err[0], &err_);
  }
}

Child::~Child() {
  kill();
  closeStdin();
  for (std::thread& reader : readers_) reader.join();
}

void Child::collect(int fd, std::string* into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    into->append(buffer, std::size_t(got));
    if (into == &out_) outputReads_.push_back({std::chrono::steady_clock::now(), std::size_t(got)});
  }
  ::close(fd);
}

void Child::writeStdin(const std::string& bytes) {
  if (stdin_ >= 0) [[maybe_unused]] auto written = ::write(stdin_, bytes.data(), bytes.size());
}

void Child::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::vector<Child::OutputRead> Child::outputReads() const {
  std::lock_guard lock(mutex_);
  return outputReads_;
}

std::optional<int> Child::waitExit(double seconds) {
  eventually([&] { return !running(); }, seconds);
  if (!reaped_ || exitStatus_ < 0) return std::nullopt;
  return exitStatus_;
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void Child::kill() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!eventually([&] { return !running(); }, 3.0)) {
    ::kill(pid_, SIGKILL);
    eventually([&] { return !running(); }, 3.0);
  }
}

std::string Child::standardOutput() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::standardError() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Child::waitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& condition,
    double seconds) {
  return eventually([&] { return condition(standardOutput(), standardError()); }, seconds);
}

namespace {
std::vector<std::string> withProperties(std::vector<std::string> argv,
                                        const std::vector<std::string>& properties) {
  for (const std::string& property : properties) argv.push_back("--property=" + property);
  return argv;
}
}  // namespace

std::vector<std::string> pacatPlaying(const std::vector<std::string>& properties) {
  std::vector<std::string> argv = withProperties({"pacat", "--playback"}, properties);
  argv.push_back("/dev/zero");
  return argv;
}

std::vector<std::string> pacatRecording(const std::vector<std::string>& properties,
                                        const std::string& device) {
  std::vector<std::string> argv = withProperties({"pacat", "--record"}, properties);
  if (!device.empty()) argv.push_back("--device=" + device);
  argv.push_back("/dev/null");
  return argv;
}

std::string testClientPath() { return CORVELA_TEST_CLIENT; }

std::vector<std::string> pacatAs(bool record, const std::string& clientName,
                                 const std::string& binary, pid_t pid) {
  std::vector<std::string> properties = {"application.process.binary=" + binary};
  if (pid > 0) properties.push_back("application.process.id=" + std::to_string(pid));
  std::vector<std::string> argv = record ? pacatRecording(properties) : pacatPlaying(properties);
  argv.insert(argv.begin() + 2, "--client-name=" + clientName);
  return argv;
}

std::string writeSilentWav(double seconds) {
  static std::atomic<int> serial{0};
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvela-silence-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial++) + ".wav"))
                               .string();
  // 8 kHz mono 16-bit: small, and the server converts it.
  const std::uint32_t rate = 8000;
  const auto dataBytes = std::uint32_t(seconds * rate) * 2;
  std::ofstream file(path, std::ios::binary);
  auto word = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.put(char((value >> (8 * i)) & 0xFF));
  };
  file.write("RIFF", 4);
  word(36 + dataBytes, 4);
  file.write("WAVEfmt ", 8);
  word(16, 4);
  word(1, 2);         // PCM
  word(1, 2);         // mono
  word(rate, 4);
  word(rate * 2, 4);  // bytes per second
  word(2, 2);         // bytes per frame
  word(16, 2);
  file.write("data", 4);
  word(dataBytes, 4);
  const std::string silence(dataBytes, '\0');
  file.write(silence.data(), std::streamsize(silence.size()));
  return path;
}

std::vector<std::string> pwPlaying(const std::string& wav) { return {"pw-play", wav}; }

std::vector<std::string> pwRecording(const std::string& into) {
  return {"pw-record", "--rate=8000", "--channels=1", into};
}

std::string writeToneFile(double seconds) {
  static std::atomic<int> serial{0};
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvela-tone-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial++) + ".raw"))
                               .string();
  std::ofstream file(path, std::ios::binary);
  const double rate = 48000;
  const auto frames = std::size_t(seconds * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const float frame[2] = {float(0.5 * std::sin(2 * M_PI * 1000 * t)),
                            float(0.25 * std::sin(2 * M_PI * 500 * t))};
    file.write(reinterpret_cast<const char*>(frame), sizeof frame);
  }
  return path;
}

// The player keeps half a second queued in the server: on a loaded machine
// a player with the server's small default buffer runs dry now and then,
// and its gaps would read as audio the capture lost.
std::vector<std::string> pacatPlayingTone(const std::string& file) {
  return {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
          "--channels=2", "--latency-msec=500", "--property=application.id=org.example.tone",
          file};
}

ChannelStats analyseChannel(const std::vector<float>& interleaved, int channel, double rate) {
  ChannelStats stats;
  const std::size_t frames = interleaved.size() / 2;
  auto loud = [&](std::size_t i) {
    return std::fabs(interleaved[2 * i]) > 0.01f || std::fabs(interleaved[2 * i + 1]) > 0.01f;
  };
  std::size_t first = frames, last = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (loud(i)) {
      first = std::min(first, i);
      last = i;
    }
  }
  const auto trim = std::size_t(rate / 100);
  if (first == frames || last < first + 3 * trim) return stats;
  first += trim;
  last -= trim;
  // Silent runs: a tone crosses 0.01 within a few samples, so a run of
  // exact silence a millisecond long is a gap.
  const auto shortest = std::size_t(rate / 1000);
  std::vector<bool> inGap(last - first, false);
  for (std::size_t i = first; i < last;) {
    std::size_t end = i;
    while (end < last && interleaved[2 * end] == 0.0f && interleaved[2 * end + 1] == 0.0f) ++end;
    if (end - i >= shortest) {
      for (std::size_t j = i; j < end; ++j) inGap[j - first] = true;
      stats.gapFrames += end - i;
    }
    i = std::max(end, i + 1);
  }
  double energy = 0;
  std::size_t upward = 0;
  std::size_t counted = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (inGap[i - first]) continue;
    const float sample = interleaved[2 * i + std::size_t(channel)];
    energy += double(sample) * sample;
    ++counted;
    if (i > first && !inGap[i - 1 - first] &&
        interleaved[2 * (i - 1) + std::size_t(channel)] < 0 && sample >= 0) {
      ++upward;
    }
  }
  stats.frames = last - first;
  if (counted == 0) return stats;
  stats.rms = std::sqrt(energy / double(counted));
  stats.frequency = double(upward) * rate / double(counted);
  return stats;
}

std::size_t toleratedGapFrames() { return onPipeWire() ? 4 * 1024 : 0; }

std::optional<std::string> readStringProperty(AudioSystem& audio, AudioObjectID object,
                                              AudioObjectPropertySelector selector) {
  ScopedAudioString text;
  std::uint32_t size = sizeof(AudioStringRef);
  const AudioObjectPropertyAddress address = propAddr(selector);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, text.out()) != 0 ||
      text.isNull()) {
    return std::nullopt;
  }
  return text.text();
}

std::optional<std::vector<ProcessRow>> readProcesses(AudioSystem& audio) {
  const AudioObjectPropertyAddress listAddress = propAddr(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress, 0, nullptr,
                                           &size) != 0) {
    return std::nullopt;
  }
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (audio.AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size,
                                       ids.data()) != 0) {
    return std::nullopt;
  }
  ids.resize(size / sizeof(AudioObjectID));
  std::vector<ProcessRow> rows;
  for (AudioObjectID id : ids) {
    ProcessRow row;
    row.id = id;
    row.pid = readProperty<std::int32_t>(audio, id, kAudioProcessPropertyPID).value_or(0);
    row.bundle = readStringProperty(audio, id, kAudioProcessPropertyBundleID);
    row.input = readProperty<std::uint32_t>(audio, id, kAudioProcessPropertyIsRunningInput).value_or(0);
    row.output =
        readProperty<std::uint32_t>(audio, id, kAudioProcessPropertyIsRunningOutput).value_or(0);
    rows.push_back(row);
  }
  return rows;
}

std::optional<ProcessRow> processWithPID(AudioSystem& audio, std::int32_t pid) {
  const auto rows = readProcesses(audio);
  if (!rows) return std::nullopt;
  for (const ProcessRow& row : *rows) {
    if (row.pid == pid) return row;
  }
  return std::nullopt;
}

OSStatus CaptureSink::ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList*,
                             const AudioTimeStamp*, void* clientData) {
  auto* sink = static_cast<CaptureSink*>(clientData);
  sink->inside.fetch_add(1);
  if (sink->delayMilliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sink->delayMilliseconds));
  }
  {
    std::lock_guard lock(sink->mutex);
    const AudioBuffer& buffer = input->mBuffers[0];
    if (input->mNumberBuffers != 1 || buffer.mNumberChannels != 2 || buffer.mData == nullptr ||
        buffer.mDataByteSize % 8 != 0) {
      sink->badShape = true;
    } else {
      const auto* floats = static_cast<const float*>(buffer.mData);
      sink->samples.insert(sink->samples.end(), floats, floats + buffer.mDataByteSize / 4);
      sink->byteSizes.push_back(buffer.mDataByteSize);
      sink->inputTimes.push_back(inputTime != nullptr ? *inputTime : AudioTimeStamp{});
    }
  }
  sink->calls.fetch_add(1);
  sink->inside.fetch_sub(1);
  return 0;
}

std::size_t CaptureSink::frameCount() {
  std::lock_guard lock(mutex);
  return samples.size() / 2;
}

std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> floats(bytes.size() / sizeof(float));
  if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
  return floats;
}

}  // namespace corvela::pulsetest
