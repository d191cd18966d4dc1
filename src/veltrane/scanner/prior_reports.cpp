#include "veltrane/scanner/prior_reports.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
      meta = detail::read_report_header(reports_dir / name, std::size_t{256} << 10);
    } catch (const std::exception&) {
      continue;  // vanished, a directory, not permitted
    }
    if (!meta.empty()) out.push_back(std::move(meta));
  }
  return out;
}

namespace detail {

namespace {

// Every reader expects a map; anything else is as good as no header.
bool usable(const Value& meta) { return meta.is_object() && !meta.empty(); }

}  // namespace

Value read_report_header(const fs::path& path, std::size_t block) {
  using report::detail::META_CLOSE;
  using report::detail::META_OPEN;
  const file::UniqueFd fd = file::open_regular(path);
  // The header is the text from the first opening marker to the first closing marker after it,
  // as report::parse_metadata_header finds them in the whole text. A file that is not UTF-8
  // anywhere is not text and lists nothing, so the rest is still read, though not kept.
  text::Utf8Validator utf8;
  std::string window;           // what a marker may still start in, then the block just read
  std::uint64_t window_at = 0;  // the file offset of window[0]
  std::optional<std::uint64_t> open;
  Value meta = Value::object();
  bool header_read = false;
  block = file::block_for(fd.get(), block);
  const std::unique_ptr<char[]> buffer(new char[block]);
  for (;;) {
    const std::size_t n = file::read_some(fd.get(), buffer.get(), block, path);
    if (n == 0) break;
    const std::string_view piece(buffer.get(), n);
    if (!utf8.feed(piece)) return Value::object();
    if (header_read) continue;
    window.append(piece);
    if (!open) {
      const std::size_t at = window.find(META_OPEN);
      if (at != std::string::npos) open = window_at + at;
    }
    std::size_t keep_from = window.size() - std::min(window.size(), META_OPEN.size() - 1);
    if (open) {
      const std::size_t from = *open > window_at ? *open - window_at : 0;
      const std::size_t close = window.find(META_CLOSE, from);
      if (close != std::string::npos) {
        const std::uint64_t end = window_at + close + META_CLOSE.size();
        const auto size = static_cast<std::size_t>(end - *open);
        // Usually the whole header is still in the window; otherwise it is read back.
        meta = report::parse_metadata_header(
            *open >= window_at ? std::string_view(window).substr(*open - window_at, size)
                               : std::string_view(file::read_range(fd.get(), *open, size, path)));
        // Without a usable header the file lists nothing, whatever follows.
        if (!usable(meta)) return Value::object();
        header_read = true;
        std::string().swap(window);
        continue;
      }
      keep_from = std::max(from, window.size() - std::min(window.size(), META_CLOSE.size() - 1));
    }
    window.erase(0, keep_from);
    window_at += keep_from;
  }
  if (!header_read || !utf8.finish()) return Value::object();
  return meta;
}

}  // namespace detail

}  // namespace veltrane::scanner
