#include "veltrane/base/cli.h"

#include <getopt.h>

#include <cstdio>

namespace veltrane::cli {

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
