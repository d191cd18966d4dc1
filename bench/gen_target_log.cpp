// gen_target_log OUT [MEGABYTES]: writes a synthetic target log and prints the as_of to use.
#include <cstdio>
#include <cstdlib>

#include "target_log_gen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_target_log OUT [MEGABYTES]\n");
    return 2;
  }
  veltrane::bench::TargetLogSpec spec;
  if (argc > 2) spec.bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  veltrane::bench::write_target_log(argv[1], spec);
  std::printf("%s\n", veltrane::bench::end_stamp(spec).c_str());
  return 0;
}
