#pragma once
// The command line both programs share: --config (required) and --log-level.
#include <optional>
#include <string>

namespace veltrane::cli {

struct Options {
  std::string config;
  std::string log_level = "INFO";
};

// Parses argv. Prints usage and returns the exit status to end with when the program must not
// go on: 0 after --help (usage on standard output), 2 after a usage error (on standard error).
// Returns the options otherwise. `description`, when given, follows the usage line in the help.
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
};
ParseResult parse(int argc, char** argv, const std::string& program,
                  const std::string& description = "");

}  // namespace veltrane::cli
