// The shipped executable with its standard streams in the states that parents
// really leave them in: each of the three closed, /dev/null, a directory, a
// write-only descriptor, a non-blocking pipe, a reader that goes away, a full
// device and a reader that stops reading. Both modes run against a private
// server on which a Zoom call plays and records, so that meeting watch has an
// event line to write and capture has sound to record.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pulse/pulse_test_support.h"

extern char** environ;

namespace corvela {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

enum class Mode { watch, capture, probe };
enum class Input { pipe, closed, devNull, directory, writeOnly, nonBlockingPipe };
enum class Output {
  pipe,
  closed,
  devNull,
  directory,
  writeOnlyFile,
  nonBlockingPipe,  // full when the tool starts; drained once the tool waits on it
  readerGone,
  full,             // /dev/full
  unread,           // full when the tool starts, and never drained
};

struct Case {
  const char* what;
  Input input;
  Output output;
  bool errorClosed;
  bool stopByte;         // the test stops the tool; otherwise it ends by itself
  int status;
  const char* lastLine;  // the last line on standard error; nullptr: not checked
};

constexpr const char* notOpen = "error: standard output is not open";
constexpr const char* notWritable = "error: standard output is not open for writing";
constexpr const char* brokenPipe = "error: write to standard output failed: Broken pipe";
constexpr const char* deviceFull =
    "error: write to standard output failed: No space left on device";

// The rows shared by both modes; what a successful capture ends with differs.
std::vector<Case> casesFor(Mode mode) {
  const char* done = mode == Mode::capture ? "info: done" : nullptr;
  std::vector<Case> cases = {
      {"standard input closed", Input::closed, Output::pipe, false, false, 0, done},
      {"standard input /dev/null", Input::devNull, Output::pipe, false, false, 0, done},
      {"standard input a directory", Input::directory, Output::pipe, false, false, 0, done},
      {"standard input write-only", Input::writeOnly, Output::pipe, false, false, 0, done},
      {"standard input a non-blocking pipe", Input::nonBlockingPipe, Output::pipe, false, true, 0,
       done},
      {"standard output closed", Input::pipe, Output::closed, false, false, 1, notOpen},
      {"standard output /dev/null", Input::pipe, Output::devNull, false, true, 0, done},
      {"standard output a directory", Input::pipe, Output::directory, false, false, 1,
       notWritable},
      {"standard output a write-only file", Input::pipe, Output::writeOnlyFile, false, true, 0,
       done},
      {"standard output a non-blocking pipe", Input::pipe, Output::nonBlockingPipe, false, true, 0,
       done},
      {"the reader closes its end", Input::pipe, Output::readerGone, false, false, 1, brokenPipe},
      {"standard output /dev/full", Input::pipe, Output::full, false, false, 1, deviceFull},
      {"standard error closed", Input::pipe, Output::pipe, true, true, 0, nullptr},
  };
  // Nobody reads: meeting watch drops the line that could not go out and ends
  // as usual; capture ends too, saying how much audio it could not deliver.
  cases.push_back({"nobody reads standard output", Input::pipe, Output::unread, false, true,
                   mode == Mode::watch ? 0 : 1, nullptr});
  return cases;
}

// Reads a descriptor to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void start() {
    if (thread_.joinable() || fd_ < 0) return;
    thread_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {  // a non-blocking pipe: wait for more
            std::this_thread::sleep_for(1ms);
            continue;
          }
          break;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, std::size_t(got));
      }
    });
  }
  std::string text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // After the writer is gone: everything, read to its end.
  std::string finish() {
    start();
    if (thread_.joinable()) thread_.join();
    return text();
  }

 private:
  int fd_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string text_;
};

// Fills a pipe (shrunk to one page, so this is quick) until it takes no more,
// and answers how many bytes that took. The pipe is left non-blocking.
std::size_t fillPipe(int writeEnd) {
  ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  ::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
  const std::string filler(256, '#');
  std::size_t total = 0;
  for (ssize_t put; (put = ::write(writeEnd, filler.data(), filler.size())) > 0;) {
    total += std::size_t(put);
  }
  return total;
}

// The system call the tool's main thread is blocked in, from /proc.
long mainThreadSyscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

bool blockedInWrite(pid_t pid) { return mainThreadSyscall(pid) == SYS_write; }

bool blockedInPoll(pid_t pid) {
  const long number = mainThreadSyscall(pid);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

struct Streams {
  int in = -1, out = -1, err = -1;  // the child's; -1: closed
};

// Starts the tool with exactly these descriptors as its standard streams.
// Everything the child needs is built before the fork.
pid_t startTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                Streams streams) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Lifted above 2 first, so that setting one standard stream cannot
  // overwrite the source of another; dup2 clears close-on-exec.
  int fds[3] = {streams.in, streams.out, streams.err};
  for (int& fd : fds) {
    if (fd >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  }
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      ::dup2(fds[target], target);
    } else {
      ::close(target);
    }
  }
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);  // a death by signal shows as the shell does
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string lastLineOf(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "<no whole last line>";
  const std::size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     text.size() - 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

const std::string meetingStart = "{\"event\":\"meeting-start\",\"platform\":\"zoom\"";

// Event lines only, each whole.
void expectWholeEventLines(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t newline = text.find('\n', begin);
    ASSERT_NE(newline, std::string::npos) << "a cut line: " << text.substr(begin);
    const std::string line = text.substr(begin, newline - begin);
    EXPECT_TRUE(line.starts_with("{\"event\":\"meeting-") && line.ends_with("Z\"}")) << line;
    begin = newline + 1;
  }
}

// A call: one process that plays and, through a second client, records.
struct Call {
  explicit Call(const std::vector<std::string>& env)
      : player(pacatPlaying({"application.id=us.zoom.xos"}), env),
        recorder(pacatRecording({"application.id=us.zoom.xos",
                                 "application.process.id=" + std::to_string(player.pid())}),
                 env) {}
  Child player;
  Child recorder;
};

// What a descriptor of the process refers to, from /proc.
std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code failed;
  const std::filesystem::path target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), failed);
  return failed ? std::string() : target.string();
}

// Runs one row. With a call, the tool's server holds a Zoom call; without one
// no server answers at all.
void runCase(const Case& c, Mode mode, const std::vector<std::string>& env, bool withCall = true) {
  SCOPED_TRACE(std::string(mode == Mode::watch ? "watch" : mode == Mode::probe ? "probe" : "capture") +
               (withCall ? "" : " without a server") + ": " + c.what);
  std::vector<std::string> argv{TOOL_PATH};
  if (mode == Mode::watch) argv.push_back("--watch-meetings");
  if (mode == Mode::probe) argv.push_back("--probe");

  Streams child;
  int stopWriter = -1;   // where the test writes the stop byte
  std::vector<int> keep;  // the test's ends, closed at the end of the case
  switch (c.input) {
    case Input::pipe:
    case Input::nonBlockingPipe: {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      if (c.input == Input::nonBlockingPipe) ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      child.in = fds[0];
      stopWriter = fds[1];
      break;
    }
    case Input::closed: break;
    case Input::devNull: child.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC); break;
    case Input::directory: child.in = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); break;
    case Input::writeOnly: {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      child.in = fds[1];
      keep.push_back(fds[0]);
      break;
    }
  }

  std::unique_ptr<Drain> output;
  std::string outputFile;
  std::size_t filler = 0;
  switch (c.output) {
    case Output::pipe:
    case Output::readerGone:
    case Output::nonBlockingPipe:
    case Output::unread: {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      child.out = fds[1];
      if (c.output == Output::readerGone) {
        keep.push_back(fds[0]);  // closed once the tool has started
      } else {
        output = std::make_unique<Drain>(fds[0]);
      }
      if (c.output == Output::nonBlockingPipe || c.output == Output::unread) {
        filler = fillPipe(fds[1]);
        // The unread pipe blocks like an ordinary one; the other stays non-blocking.
        if (c.output == Output::unread) ::fcntl(fds[1], F_SETFL, 0);
      }
      if (c.output == Output::pipe) output->start();
      break;
    }
    case Output::closed: break;
    case Output::devNull: child.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC); break;
    case Output::directory: child.out = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); break;
    case Output::writeOnlyFile: {
      outputFile = (std::filesystem::temp_directory_path() / "corvela-streams-XXXXXX").string();
      const int made = ::mkstemp(outputFile.data());
      ASSERT_GE(made, 0);
      ::close(made);
      child.out = ::open(outputFile.c_str(), O_WRONLY | O_CLOEXEC);
      break;
    }
    case Output::full: child.out = ::open("/dev/full", O_WRONLY | O_CLOEXEC); break;
  }

  int errorRead = -1;
  if (!c.errorClosed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    child.err = fds[1];
    errorRead = fds[0];
  }
  Drain errors(errorRead);
  if (errorRead >= 0) errors.start();

  const pid_t pid = startTool(argv, env, child);
  ASSERT_GT(pid, 0);
  for (int fd : {child.in, child.out, child.err}) {
    if (fd >= 0) ::close(fd);
  }
  if (c.output == Output::readerGone) {
    ::close(keep.back());
    keep.pop_back();
  }
  // Ends the tool if it still runs; its streams then reach their end.
  struct Reaper {
    pid_t pid;
    void reap() {
      // Only the child, unreaped: never 0 or -1, which kill would take as a
      // process group or as everyone.
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = 0;
    }
    ~Reaper() { reap(); }
  } reaper{pid};

  if (c.stopByte) {
    // Wait until the tool is doing its job (or is stuck where the case puts it).
    const auto outputText = [&] {
      if (!outputFile.empty()) return fileText(outputFile);
      return output ? output->text() : std::string();
    };
    if (c.output == Output::unread && mode == Mode::capture) {
      // The writer thread is stuck on the full pipe while blocks keep coming.
      ASSERT_TRUE(eventually([&] { return contains(errors.text(), "capture running"); }, 10));
      std::this_thread::sleep_for(3s);
    } else if (c.output == Output::unread) {
      ASSERT_TRUE(eventually([&] { return blockedInWrite(pid); }, 20)) << "never wrote a line";
    } else if (c.output == Output::nonBlockingPipe) {
      if (mode == Mode::watch) {
        ASSERT_TRUE(eventually([&] { return blockedInPoll(pid); }, 20))
            << "never waited on the full pipe";
      } else {
        ASSERT_TRUE(eventually([&] { return contains(errors.text(), "capture running"); }, 10));
        std::this_thread::sleep_for(1s);  // blocks keep coming into the full pipe
      }
      ASSERT_EQ(waitExit(pid, 0ms), std::nullopt) << "a full non-blocking pipe ended the tool";
      output->start();
    }
    if (!withCall) {
      // Nothing to see but the banner, unless standard error is closed too.
      if (!c.errorClosed) {
        ASSERT_TRUE(eventually([&] { return contains(errors.text(), "detection running"); }, 10));
      }
      std::this_thread::sleep_for(500ms);
    } else if (c.output == Output::devNull) {
      ASSERT_TRUE(eventually(
          [&] {
            return contains(errors.text(), mode == Mode::watch ? "detection running"
                                                                : "capture running");
          },
          10));
    } else if (mode == Mode::watch && c.output != Output::unread) {
      ASSERT_TRUE(eventually([&] { return contains(outputText(), meetingStart); }, 20));
    } else if (mode == Mode::capture && c.output != Output::unread) {
      ASSERT_TRUE(eventually([&] { return outputText().size() > filler + 4096; }, 10));
    }
    // A stream the parent left closed is /dev/null now, not one of the
    // tool's own pipes or sockets.
    if (c.errorClosed) {
      EXPECT_EQ(descriptorTarget(pid, 2), "/dev/null");
    }
    if (c.input == Input::nonBlockingPipe) {
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(waitExit(pid, 0ms), std::nullopt) << "stopped before the stop byte";
    }
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(stopWriter, "q", 1), 1);
    const std::optional<int> status = waitExit(pid, 10s);
    if (status) reaper.pid = 0;
    EXPECT_EQ(status, c.status);
    if (mode == Mode::watch) {
      // About half a second, also when the reader takes nothing.
      EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1200ms);
    } else {
      // The device stops at once; the writer gets 2 s to hand over the rest.
      EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
    }
  } else {
    const std::optional<int> status = waitExit(pid, 20s);
    if (status) reaper.pid = 0;
    EXPECT_EQ(status, c.status);
  }
  reaper.reap();  // one that did not end in time
  if (stopWriter >= 0) ::close(stopWriter);
  for (int fd : keep) ::close(fd);

  const std::string err = errors.finish();
  if (c.lastLine != nullptr) {
    EXPECT_EQ(lastLineOf(err), c.lastLine) << err;
  }
  if (c.status == 1 && (c.output == Output::closed || c.output == Output::directory)) {
    EXPECT_EQ(err, std::string(c.lastLine) + "\n") << "something was created first";
  }
  if (mode == Mode::capture && c.output == Output::unread) {
    const std::string last = lastLineOf(err);
    EXPECT_EQ(last.rfind("error: ", 0), 0u) << err;
    EXPECT_TRUE(contains(last, " not delivered (standard output not read in time)")) << err;
    EXPECT_FALSE(contains(err, "info: done")) << err;
  }
  if (c.status == 0 && mode == Mode::capture && !c.errorClosed) {
    EXPECT_FALSE(contains(err, "error: ")) << err;
  }

  std::string out = output ? output->finish() : fileText(outputFile);
  if (!outputFile.empty()) std::filesystem::remove(outputFile);
  ASSERT_GE(out.size(), filler);
  EXPECT_EQ(out.substr(0, filler), std::string(filler, '#'));
  out.erase(0, filler);
  if (mode == Mode::capture) {
    EXPECT_EQ(out.size() % 8, 0u) << "frames of two 32-bit floats";
    if (c.stopByte && c.output != Output::devNull && c.output != Output::unread) {
      EXPECT_GT(out.size(), 4096u);
    }
  } else {
    if ((!c.stopByte && c.status == 0) || !withCall) {
      EXPECT_EQ(out, "") << "no meeting to announce";
    }
    expectWholeEventLines(out);
    if (withCall && c.stopByte && c.output != Output::devNull && c.output != Output::unread) {
      EXPECT_TRUE(contains(out, meetingStart)) << out;
    }
  }
}

class StandardStreams : public ::testing::Test {
 protected:
  StandardStreams() : call(server.clientEnvironment()) {}
  PrivateServer server;
  Call call;
};

TEST_F(StandardStreams, MeetingWatchInEveryState) {
  // The rows run side by side: most of them wait several seconds for the call
  // to become a meeting.
  std::vector<std::thread> rows;
  for (const Case& c : casesFor(Mode::watch)) {
    rows.emplace_back([&, c] { runCase(c, Mode::watch, server.clientEnvironment()); });
  }
  for (std::thread& row : rows) row.join();
}

TEST_F(StandardStreams, CaptureInEveryState) {
  for (const Case& c : casesFor(Mode::capture)) runCase(c, Mode::capture, server.clientEnvironment());
}

TEST(StandardStreamsWithoutAServer, MeetingWatch) {
  // Without a server the tool has no reason of its own to stop: if a pipe of
  // its own took the place of a closed standard input, it would run for ever.
  const Case cases[] = {
      {"standard input closed", Input::closed, Output::pipe, false, false, 0, nullptr},
      {"standard input /dev/null", Input::devNull, Output::pipe, false, false, 0, nullptr},
      {"standard input a directory", Input::directory, Output::pipe, false, false, 0, nullptr},
      {"standard input write-only", Input::writeOnly, Output::pipe, false, false, 0, nullptr},
      {"standard output closed", Input::pipe, Output::closed, false, false, 1, notOpen},
      {"standard error closed", Input::pipe, Output::pipe, true, true, 0, nullptr},
  };
  const std::vector<std::string> noServer{"PULSE_SERVER=unix:/nonexistent/corvela-no-server"};
  for (const Case& c : cases) runCase(c, Mode::watch, noServer, /*withCall=*/false);
}

TEST(StandardStreamsWithoutAServer, TheProbeNeedsNoStandardOutput) {
  const std::vector<std::string> noServer{"PULSE_SERVER=unix:/nonexistent/corvela-no-server"};
  runCase({"standard output closed", Input::pipe, Output::closed, false, false, 0,
           "info: permission authorized"},
          Mode::probe, noServer, /*withCall=*/false);
}

}  // namespace
}  // namespace corvela
