#pragma once
// Reading back the metadata headers of the newest reports.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::scanner {

// The headers (ReportMeta maps) of the newest `limit` "*.md" files directly inside
// `reports_dir`, newest first by name. The cut comes before reading: a file that cannot be read
// or has no header keeps its place and yields nothing. A missing directory gives an empty list.
std::vector<Value> read_prior_reports(const std::filesystem::path& reports_dir,
                                      std::size_t limit = 7);

}  // namespace veltrane::scanner
