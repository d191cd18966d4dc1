#pragma once
// Running a child program without a shell: the argument vector goes to posix_spawnp as given,
// the child's standard output is captured, its standard error discarded, and a time-out kills
// and reaps it so that a hung child never blocks the caller for longer than asked.
#include <chrono>
#include <string>
#include <vector>

#include "veltrane/base/error.h"

namespace veltrane::process {

// The child ran past its time-out; it has been killed and reaped.
VELTRANE_ERROR_TYPE(TimeoutExpired, Error);

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  // The exit status, or minus the signal number when a signal ended the child.
  int status = 0;
  // Standard output as raw bytes.
  std::string output;
};

// Starts argv[0], found through PATH, with the caller's environment and standard input. Throws
// ValueError for an empty argv, an OSError subtype when the program cannot be started
// (FileNotFoundError when it is not found) and TimeoutExpired at the time-out.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace veltrane::process
