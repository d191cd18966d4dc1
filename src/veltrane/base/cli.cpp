#include "veltrane/base/cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "veltrane/base/regex.h"

namespace veltrane::cli {

namespace {

// Whether a separate argument reads as an option rather than as a value: it begins with "-",
// is longer than "-", holds no blank and is not a negative number.
bool looks_like_option(const char* arg) {
  static const Regex negative_number("^-\\d+$|^-\\d*\\.\\d+$");
  const std::string_view a(arg);
  return a.size() > 1 && a.front() == '-' && a.find(' ') == std::string_view::npos &&
         !negative_number.search(a);
}

}  // namespace

ParseResult parse(int argc, char** argv, const std::string& program,
                  const std::string& description) {
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 'c'},
      {"log-level", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const std::string usage = "usage: " + program + " [-h] --config CONFIG [--log-level LOG_LEVEL]\n";
  auto usage_error = [&](const std::string& message) {
    std::fputs(usage.c_str(), stderr);
    std::fprintf(stderr, "%s: error: %s\n", program.c_str(), message.c_str());
    return ParseResult{std::nullopt, 2};
  };

  Options options;
  bool have_config = false;
  optind = 0;  // 0, not 1: GNU getopt then also resets its internal scanning state
  opterr = 0;  // messages are ours
  for (int c; (c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    // getopt takes the next argument as the value whatever it looks like; "--config -h" leaves
    // --config without its value. "--config=-h" does not.
    if ((c == 'c' || c == 'l') && optarg == argv[optind - 1] && looks_like_option(optarg)) {
      return usage_error(std::string("argument ") + (c == 'c' ? "--config" : "--log-level") +
                         ": expected one argument");
    }
    switch (c) {
      case 'c':
        options.config = optarg;
        have_config = true;
        break;
      case 'l':
        options.log_level = optarg;
        break;
      case 'h':
        std::fputs((usage + (description.empty() ? "" : "\n" + description + "\n") +
                    "\n"
                    "options:\n"
                    "  -h, --help            show this help message and exit\n"
                    "  --config CONFIG       Path to a Veltrane TOML config file.\n"
                    "  --log-level LOG_LEVEL\n"
                    "                        Logging level (default INFO).\n")
                       .c_str(),
                   stdout);
        return {std::nullopt, 0};
      case ':':
        return usage_error(std::string("argument ") + argv[optind - 1] + ": expected one argument");
      default:
        return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  if (!have_config) return usage_error("the following arguments are required: --config");
  return {options, 0};
}

}  // namespace veltrane::cli
