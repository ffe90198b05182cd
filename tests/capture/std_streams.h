// Points the process's standard descriptors at files for the length of one
// in-process run, so that tests can feed standard input and read back what
// the run wrote. Assertions must wait until finish(): gtest writes to stdout.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvela::testing {

inline std::string readWholeFile(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(got));
  return text;
}

class RedirectedStdStreams {
 public:
  // Standard input yields `input`, then ends.
  explicit RedirectedStdStreams(const std::string& input) {
    std::FILE* in = std::tmpfile();
    if (!input.empty()) (void)::write(fileno(in), input.data(), input.size());
    ::lseek(fileno(in), 0, SEEK_SET);
    redirect(in);
  }
  // Standard input is the given descriptor, which the caller keeps.
  explicit RedirectedStdStreams(int inputFd) { redirectAll(inputFd); }
  RedirectedStdStreams(const RedirectedStdStreams&) = delete;
  RedirectedStdStreams& operator=(const RedirectedStdStreams&) = delete;
  ~RedirectedStdStreams() { finish(); }

  // Restores the descriptors and collects what was written.
  void finish() {
    if (finished_) return;
    finished_ = true;
    stdinOffset = ::lseek(0, 0, SEEK_CUR);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    out = readWholeFile(fileno(out_));
    err = readWholeFile(fileno(err_));
    std::fclose(out_);
    std::fclose(err_);
    if (in_ != nullptr) std::fclose(in_);
  }

  std::string out;
  std::string err;
  off_t stdinOffset = -1;  // how far standard input was read, when it is a file

 private:
  void redirect(std::FILE* in) {
    in_ = in;
    redirectAll(fileno(in));
  }
  void redirectAll(int inputFd) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::dup(fd);
    ::dup2(inputFd, 0);
    ::dup2(fileno(out_), 1);
    ::dup2(fileno(err_), 2);
  }

  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  int saved_[3] = {-1, -1, -1};
  bool finished_ = false;
};

// The lines of a text, each with its line feed.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The lines again as one text, for a failure's message.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

}  // namespace corvela::testing
