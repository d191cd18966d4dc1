#pragma once
// The one-shot command `veltrane`: loads one configuration, runs one scan cycle with the period
// "daily" and a push function that only logs, and prints the path of what the cycle wrote.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::main {

namespace fs = std::filesystem;

// A configuration the command cannot run with (a repository root that is not a directory, a
// deadline whose date cannot be computed).
VELTRANE_ERROR_TYPE(ConfigError, ValueError);

// Parses the arguments (without the program name), sets up logging, loads the configuration,
// runs one cycle and prints the chosen path on standard output. Returns the exit status: 0 after
// a cycle or --help, 2 on a usage error (nothing else done). Every other failure is thrown.
int main(const std::vector<std::string>& args);

// The program entry: main() with every failure reported on standard error as
// "veltrane: <type>: <message>" and exit status 1 (nothing on standard output).
int run_program(int argc, char** argv);

// One cycle from a loaded configuration: the cycle's result with "changelog_tier" added.
Value run_once(const config::VeltraneConfig& cfg);

namespace detail {

// The target's log: the newest regular file (links followed) matching any of `log_globs` under
// `repo_root`; the root joined with the first pattern when none matches; root/"logs/app.log"
// when no pattern is given. Patterns match one path component at a time with fnmatch rules
// ("*", "?", "[...]", dot-files included, case-sensitive); a component "**" matches any number
// of directory levels. An empty or absolute pattern throws ValueError.
fs::path resolve_log_path(const fs::path& repo_root,
                          const std::optional<std::vector<std::string>>& log_globs);

// The command's push function: logs the trimmed title and sends nothing.
Value noop_push(std::string_view title, std::string_view body);

// Refuses deadline entries whose due date cannot be computed: a fixed deadline whose `due` is
// not a plain TOML date, a monthly one whose `day_of_month` is not a whole number of at least 1.
void check_deadline_entries(const std::vector<config::DeadlineEntry>& entries);

}  // namespace detail

}  // namespace veltrane::main
