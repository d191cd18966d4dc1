#pragma once
// Runs a built program as a user would, for the end-to-end tests: its standard output, standard
// error and exit status, with chosen environment variables and working directory.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::testing {

struct ProgramResult {
  int status = -1;  // exit status, or minus the signal number
  std::string out;
  std::string err;
  // The program's largest resident set, as wait4 reports it: the kernel counts this process's
  // own peak so far in it too (the child runs in this process's memory until the exec).
  long peak_rss_kib = 0;
};

struct RunProgramOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::filesystem::path cwd{};  // empty: this process's working directory
  std::chrono::milliseconds timeout{120000};
};

// argv[0] is a path to the program. Throws std::runtime_error when it cannot be started or
// runs past the time-out (it is killed first).
ProgramResult run_program(const std::vector<std::string>& argv,
                          const RunProgramOptions& options = {});

// Path of a program built into the project's bin directory.
std::filesystem::path built_program(const std::string& name);

}  // namespace veltrane::testing
