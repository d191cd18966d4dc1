#include "veltrane/base/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

namespace veltrane::process {
namespace {

using namespace std::chrono_literals;

// True when this process has no child left to reap.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, CapturesStdoutDiscardsStderrAndReportsTheStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "printf 'a\\000b\\n'; echo noise >&2; exit 3"}, 3, std::string("a\0b\n", 4)},
      {{"printf", "%s|%s", "two words", "$HOME;`id`"}, 0, "two words|$HOME;`id`"},
      {{"sh", "-c", "kill -9 $$"}, -9, ""},
      {{"true"}, 0, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
  EXPECT_TRUE(no_children());
}

TEST(Process, ReadsOutputLargerThanThePipe) {
  const RunResult r = run({"head", "-c", "1000000", "/dev/zero"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), 1000000u);
}

TEST(Process, MissingProgramIsFileNotFound) {
  EXPECT_THROW(run({"veltrane-no-such-program-here"}), FileNotFoundError);
  EXPECT_THROW(run({}), ValueError);
  EXPECT_TRUE(no_children());
}

TEST(Process, TimeOutKillsAndReapsTheChild) {
  // Still writing (forever); silent; and silent after closing its output early. A run that
  // waited for the sleeping child instead of killing it would take the whole 30 s sleep.
  constexpr auto kSleep = 30s;
  for (const char* script :
       {"while :; do echo x; sleep 0.01; done", "exec sleep 30", "exec >&-; exec sleep 30"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run({"sh", "-c", script}, {.timeout = 200ms}), TimeoutExpired) << script;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms) << script;
    EXPECT_LT(took, kSleep) << script;
    EXPECT_TRUE(no_children()) << script;
  }
}

}  // namespace
}  // namespace veltrane::process
