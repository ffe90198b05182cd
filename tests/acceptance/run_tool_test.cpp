// The kit's runner on a stand-in tool (a shell script): the timeline it
// writes is what the kit's rows are computed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Timeline {
  std::vector<std::string> events;  // the timeline without its times
  std::string summary;
};

Timeline runTool(const std::string& arguments) {
  const std::string command = std::string(RUN_TOOL_EXECUTABLE) + " " + arguments;
  Timeline run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with("summary ")) {
      run.summary = text;
    } else {
      run.events.push_back(text.substr(text.find(' ') + 1));
    }
  }
  ::pclose(pipe);
  return run;
}

double summaryValue(const std::string& summary, const std::string& key) {
  const auto at = summary.find(" " + key + "=");
  return at == std::string::npos ? -2 : std::stod(summary.substr(at + key.size() + 2));
}

TEST(RunTool, TimelineHasReadyActionsStopByteOutputAndExitInOrder) {
  const std::string out = ::testing::TempDir() + "run_tool_out.raw";
  // The stand-in prints a ready line, writes three bytes, reads the stop
  // byte, then says goodbye and exits 3.
  const Timeline run = runTool(
      "--ready go --stop-after 0.3 --at 0.1 'echo action-ran >&2' --stdout " + out +
      " -- /bin/sh -c 'echo starting >&2; echo go >&2; printf abc; head -c 1 >/dev/null; echo bye >&2; exit 3'"
      " 2>/dev/null");
  const auto position = [&](const std::string& event) {
    return std::find(run.events.begin(), run.events.end(), event) - run.events.begin();
  };
  ASSERT_GE(run.events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(run.events.begin(), run.events.begin() + 4),
            (std::vector<std::string>{"start /bin/sh", "stderr starting", "stderr go", "ready"}));
  for (const char* event : {"first-byte", "action echo action-ran >&2", "stop-byte", "stderr bye",
                            "exit 3", "stdout-end bytes=3"}) {
    EXPECT_LT(position(event), std::ptrdiff_t(run.events.size())) << event;
  }
  EXPECT_LT(position("action echo action-ran >&2"), position("stop-byte"));
  EXPECT_LT(position("stop-byte"), position("stderr bye"));
  EXPECT_LT(position("stop-byte"), position("exit 3"));

  const double ready = summaryValue(run.summary, "ready");
  EXPECT_GE(summaryValue(run.summary, "stop") - ready, 0.3);
  EXPECT_EQ(summaryValue(run.summary, "bytes"), 3);
  EXPECT_EQ(summaryValue(run.summary, "status"), 3);
  std::ifstream file(out, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "abc");
}

TEST(RunTool, AToolThatIgnoresTheStopByteIsKilledAfterFiveSeconds) {
  const Timeline run = runTool("--stop-after 0 -- /bin/sh -c 'exec sleep 60' 2>/dev/null");
  ASSERT_FALSE(run.events.empty());
  EXPECT_NE(std::find(run.events.begin(), run.events.end(), "killed"), run.events.end());
  EXPECT_EQ(summaryValue(run.summary, "status"), 128 + 9);
}

}  // namespace
