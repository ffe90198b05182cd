// Runs the tool the way its parent application does, for the acceptance kit,
// and writes a timeline of what happened to standard output, one event a
// line, each with the seconds since the tool was started:
//
//   acceptance-run [--ready TEXT] [--stop-after SECONDS] [--at SECONDS COMMAND]...
//                  [--stdout FILE] -- TOOL [ARGUMENTS...]
//
// The clock of --at and --stop-after starts at the first standard-error line
// that contains TEXT (at once without --ready). Each COMMAND runs through
// /bin/sh at its time; the tool's standard output goes to FILE; after
// --stop-after one byte goes to the tool's standard input. Events:
//   0.000 start <tool>            0.412 stderr <line>        0.530 ready
//   0.541 first-byte              2.530 action <command>     16.530 stop-byte
//   16.700 stdout-end bytes=<n>   16.702 exit <status>  (or: killed, when the
//   tool did not end within 5 s of the stop byte; it is then killed by its pid)
// A last line sums up: "summary ready=<t> first_byte=<t> stop=<t> exit=<t>
// bytes=<n> status=<n>", -1 for what did not happen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Action {
  double at = 0;
  std::string command;
  bool done = false;
};

struct Options {
  std::string ready;
  double stopAfter = -1;
  std::vector<Action> actions;
  std::string stdoutPath = "/dev/null";
  std::vector<std::string> tool;
};

const auto startedAt = std::chrono::steady_clock::now();

double elapsed() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
}

void event(const std::string& text) {
  std::printf("%.3f %s\n", elapsed(), text.c_str());
  std::fflush(stdout);
}

bool parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string name = argv[i];
    if (name == "--ready" && i + 1 < argc) {
      options.ready = argv[++i];
    } else if (name == "--stop-after" && i + 1 < argc) {
      options.stopAfter = std::atof(argv[++i]);
    } else if (name == "--stdout" && i + 1 < argc) {
      options.stdoutPath = argv[++i];
    } else if (name == "--at" && i + 2 < argc) {
      const double at = std::atof(argv[++i]);
      options.actions.push_back({at, argv[++i]});
    } else {
      return false;
    }
  }
  for (++i; i < argc; ++i) options.tool.emplace_back(argv[i]);
  return !options.tool.empty();
}

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* files) {
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], files, nullptr, raw.data(), environ) != 0) return -1;
  return pid;
}

// An action's output goes to this program's standard error, its input is empty.
pid_t runAction(const std::string& command) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 2, 1);
  const pid_t pid = spawn({"/bin/sh", "-c", command}, &files);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--ready TEXT] [--stop-after SECONDS] [--at SECONDS COMMAND]... "
                 "[--stdout FILE] -- TOOL [ARGUMENTS...]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int output = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in[2], out[2], err[2];
  if (output < 0 || ::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    std::perror("acceptance-run");
    return 1;
  }
  for (int fd : {in[1], out[0], err[0], output}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  event("start " + options.tool[0]);
  const pid_t tool = spawn(options.tool, &files);
  posix_spawn_file_actions_destroy(&files);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (tool < 0) {
    event("exit -1 (could not start " + options.tool[0] + ")");
    return 1;
  }

  double ready = options.ready.empty() ? 0.0 : -1.0, firstByte = -1, stop = -1, exitTime = -1;
  long long bytes = 0;
  int status = -1;
  std::string pendingLine;
  std::vector<pid_t> actionPids;
  bool stdoutOpen = true, stderrOpen = true, exited = false, killed = false;
  if (ready == 0.0) event("ready");

  while (!exited || stdoutOpen || stderrOpen) {
    const double now = elapsed();
    if (ready >= 0) {
      for (Action& action : options.actions) {
        if (action.done || now < ready + action.at) continue;
        action.done = true;
        const pid_t pid = runAction(action.command);
        if (pid > 0) actionPids.push_back(pid);
        event("action " + action.command);
      }
      if (stop < 0 && options.stopAfter >= 0 && now >= ready + options.stopAfter) {
        const char byte = 'q';
        stop = elapsed();
        event(::write(in[1], &byte, 1) == 1 ? "stop-byte" : "stop-byte not written");
      }
    }
    // Without a ready line the tool is stopped after 20 s all the same.
    if (stop < 0 && ready < 0 && now > 20) {
      const char byte = 'q';
      stop = elapsed();
      event(::write(in[1], &byte, 1) == 1 ? "stop-byte (no ready line in 20 s)" : "stop-byte not written");
    }
    if (!exited && !killed && stop >= 0 && now > stop + 5) {
      ::kill(tool, SIGKILL);
      killed = true;
      event("killed");
    }
    if (!exited) {
      int raw = 0;
      if (::waitpid(tool, &raw, WNOHANG) == tool) {
        exited = true;
        exitTime = elapsed();
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        event("exit " + std::to_string(status));
      }
    }

    pollfd fds[2] = {{stdoutOpen ? out[0] : -1, POLLIN, 0}, {stderrOpen ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 10);
    char buffer[65536];
    // Standard error first: a line written before the data it announces is
    // put before it in the timeline.
    if (stderrOpen && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n <= 0) {
        stderrOpen = false;
      } else {
        pendingLine.append(buffer, size_t(n));
        for (std::size_t end; (end = pendingLine.find('\n')) != std::string::npos;) {
          const std::string line = pendingLine.substr(0, end);
          pendingLine.erase(0, end + 1);
          event("stderr " + line);
          if (ready < 0 && !options.ready.empty() && line.find(options.ready) != std::string::npos) {
            ready = elapsed();
            event("ready");
          }
        }
      }
    }
    if (stdoutOpen && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        stdoutOpen = false;
        event("stdout-end bytes=" + std::to_string(bytes));
      } else {
        if (bytes == 0) {
          firstByte = elapsed();
          event("first-byte");
        }
        bytes += n;
        if (::write(output, buffer, size_t(n)) != n) event("stdout file write failed");
      }
    }
  }
  if (!pendingLine.empty()) event("stderr " + pendingLine);
  // Actions end by themselves (a tone ends, a device switch returns).
  for (pid_t pid : actionPids) ::waitpid(pid, nullptr, 0);
  std::printf("summary ready=%.3f first_byte=%.3f stop=%.3f exit=%.3f bytes=%lld status=%d\n",
              ready, firstByte, stop, exitTime, bytes, status);
  return 0;
}
