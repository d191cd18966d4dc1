/*
 * Tests the command-line parser through a helper that builds a null-terminated argv, captures what
 * parse prints to stdout and stderr, and returns its ParseResult. A table of argument lists checks
 * either the parsed config and log level or the exit status with no options, and in every case the
 * exact printed text. A second test checks where the help places a description.
 */
#include "veltrane/base/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::cli {
namespace {

// Takes args by value so that the char pointers handed to parse point into strings that outlive
// the call; description defaults to empty, which the table test relies on.
ParseResult run(std::vector<std::string> args, std::string* out, std::string* err,
                const std::string& description = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The trailing null mirrors main's argv, while argc counts only the real arguments, so
  // {"veltrane", "-h"} gives argc 2.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The program name is fixed here, so the usage line reads "veltrane" whatever argv[0] holds, as
  // the description test with "veltrane.mcp" shows.
  ParseResult r = parse(static_cast<int>(args.size()), argv.data(), "veltrane", description);
  *out = ::testing::internal::GetCapturedStdout();
  *err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(CliParse, OptionsHelpAndUsageErrors) {
  const std::string usage = "usage: veltrane [-h] --config CONFIG [--log-level LOG_LEVEL]\n";
  const std::string help = usage +
                           "\n"
                           "options:\n"
                           "  -h, --help            show this help message and exit\n"
                           "  --config CONFIG       Path to a Veltrane TOML config file.\n"
                           "  --log-level LOG_LEVEL\n"
                           "                        Logging level (default INFO).\n";
  // An exit_status of -1 marks a successful parse, checked through config and log_level; any other
  // value is the expected status with no options.
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string config, log_level, out, err;
  } cases[] = {
      {{"veltrane", "--config", "a.toml"}, -1, "a.toml", "INFO", "", ""},
      {{"veltrane", "--config=b.toml", "--log-level", "debug"}, -1, "b.toml", "debug", "", ""},
      {{"veltrane", "-h"}, 0, "", "", help, ""},
      {{"veltrane", "--help", "--bogus"}, 0, "", "", help, ""},
      {{"veltrane"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: the following arguments are required: --config\n"},
      {{"veltrane", "--config"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: argument --config: expected one argument\n"},
      // A value that looks like an option is one, so the option before it has no value.
      {{"veltrane", "--config", "a", "--log-level", "-h"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: argument --log-level: expected one argument\n"},
      {{"veltrane", "--config", "--log-level", "x"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: argument --config: expected one argument\n"},
      {{"veltrane", "--config", "-5"}, -1, "-5", "INFO", "", ""},
      {{"veltrane", "--config", "-"}, -1, "-", "INFO", "", ""},
      {{"veltrane", "--config=-a"}, -1, "-a", "INFO", "", ""},
      {{"veltrane", "--config", "a", "--bogus"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: unrecognized arguments: --bogus\n"},
      {{"veltrane", "--config", "a", "extra"},
       2,
       "",
       "",
       "",
       usage + "veltrane: error: unrecognized arguments: extra\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    const ParseResult r = run(c.args, &out, &err);
    // Names each failure by its first argument after the program name, or "(none)" for the bare
    // call.
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    if (c.exit_status < 0) {
      ASSERT_TRUE(r.options.has_value()) << label;
      EXPECT_EQ(r.options->config, c.config);
      EXPECT_EQ(r.options->log_level, c.log_level);
    } else {
      EXPECT_FALSE(r.options.has_value()) << label;
      EXPECT_EQ(r.exit_status, c.exit_status) << label;
    }
    EXPECT_EQ(out, c.out) << label;
    EXPECT_EQ(err, c.err) << label;
  }
}

TEST(CliParse, HelpShowsTheDescriptionAfterTheUsage) {
  std::string out, err;
  const ParseResult r = run({"veltrane.mcp", "--help"}, &out, &err, "A console.");
  EXPECT_EQ(r.exit_status, 0);
  // Only the text before "options:" is compared: usage, a blank line, the description and another
  // blank line.
  EXPECT_EQ(out.substr(0, out.find("options:")),
            "usage: veltrane [-h] --config CONFIG [--log-level LOG_LEVEL]\n\nA console.\n\n");
}

}  // namespace
}  // namespace veltrane::cli
