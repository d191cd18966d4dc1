// Entry point of `veltrane.mcp`.
#include <getopt.h>

#include <cstdio>
#include <string>

namespace {

const char kUsage[] =
    "usage: veltrane.mcp [-h] --config CONFIG [--log-level LOG_LEVEL]\n";

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 'c'},
      {"log-level", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string config;
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'c':
        config = optarg;
        break;
      case 'l':
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (config.empty()) {
    std::fputs(kUsage, stderr);
    std::fputs("veltrane.mcp: error: the following arguments are required: --config\n", stderr);
    return 2;
  }
  return 0;
}
