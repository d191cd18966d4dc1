// Entry point of `veltrane`.
#include "veltrane/base/cli.h"

int main(int argc, char** argv) {
  const auto parsed = veltrane::cli::parse(argc, argv, "veltrane");
  if (!parsed.options) return parsed.exit_status;
  return 0;
}
