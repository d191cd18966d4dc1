// gen_target_log OUT [MEGABYTES [SHAPE [SPAN_DAYS]]]: writes a synthetic target log and prints
// the as_of to use. SHAPE: mixed (default), errors, invalid-utf8, long-lines, one-line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "target_log_gen.h"

int main(int argc, char** argv) {
  using veltrane::bench::LogShape;
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_target_log OUT [MEGABYTES [SHAPE [SPAN_DAYS]]]\n");
    return 2;
  }
  veltrane::bench::TargetLogSpec spec;
  if (argc > 2) spec.bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  if (argc > 3) {
    const std::string shape = argv[3];
    if (shape == "errors")
      spec.shape = LogShape::kErrorHeavy;
    else if (shape == "invalid-utf8")
      spec.shape = LogShape::kInvalidUtf8;
    else if (shape == "long-lines")
      spec.shape = LogShape::kLongLines;
    else if (shape == "one-line")
      spec.shape = LogShape::kOneLine;
    else if (shape != "mixed") {
      std::fprintf(stderr, "gen_target_log: unknown shape %s\n", argv[3]);
      return 2;
    }
  }
  if (argc > 4) spec.span_days = std::atof(argv[4]);
  veltrane::bench::write_target_log(argv[1], spec);
  std::printf("%s\n", veltrane::bench::end_stamp(spec).c_str());
  return 0;
}
