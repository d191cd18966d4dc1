#include "veltrane/scanner/prior_reports.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/report.h"

namespace veltrane::scanner {

namespace fs = std::filesystem;

std::vector<Value> read_prior_reports(const fs::path& reports_dir, std::size_t limit) {
  std::vector<Value> out;
  file::check_path(reports_dir);
  std::error_code ec;
  if (!fs::is_directory(reports_dir, ec)) return out;

  std::vector<std::string> names;
  for (fs::directory_iterator it(reports_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::ends_with(name, ".md")) names.push_back(std::move(name));
  }
  // A folder removed meanwhile is a missing one; any other failure to list it is the caller's.
  if (ec.value() == ENOENT) return out;
  if (ec) throw_os_error(ec.value(), reports_dir.string());
  // Names begin with the ISO date, so descending byte order puts the newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > limit) names.resize(limit);

  for (const std::string& name : names) {
    Value meta;
    try {
      meta =
          report::parse_metadata_header(text::decode_strict(file::read_bytes(reports_dir / name)));
    } catch (const std::exception&) {
      continue;  // vanished, a directory, not permitted, or not text
    }
    // Every reader expects a map; anything else is as good as no header.
    if (meta.is_object() && !meta.empty()) out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace veltrane::scanner
