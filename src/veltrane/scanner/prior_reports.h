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

namespace detail {
// The header of one report file as read_prior_reports lists it, or an empty object when it lists
// none; failures to open or read the file throw. The file is read `block` bytes at a time and
// only the header is kept.
Value read_report_header(const std::filesystem::path& path, std::size_t block);
}  // namespace detail

}  // namespace veltrane::scanner
