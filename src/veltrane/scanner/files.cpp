#include "veltrane/scanner/files.h"

#include <optional>

#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/snapshot.h"

namespace veltrane::scanner {

std::string path_key(const fs::path& path) {
  const std::string& raw = path.native();
  bool absolute = !raw.empty() && raw.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t end = raw.find('/', pos);
    if (end == std::string::npos) end = raw.size();
    std::string_view part(raw.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

FileScan scan_files_incremental(const std::vector<fs::path>& paths, const Value& prior_hashes,
                                const FileSummaryReader& reader, const Value& cached_knowledge) {
  static const Value kEmpty = Value::object();
  const Value& cache =
      cached_knowledge.is_object() && !cached_knowledge.empty() ? cached_knowledge : kEmpty;
  const Value& prior = prior_hashes.is_object() ? prior_hashes : kEmpty;

  const ObjectIndex prior_index(prior);
  const ObjectIndex cache_index(cache);
  FileScan scan{Value::object(), Value::object()};
  ObjectWriter hashes(scan.file_hashes);
  ObjectWriter knowledge(scan.file_knowledge);
  for (const fs::path& entry : paths) {
    std::string key = path_key(entry);
    fs::path path(key);
    std::optional<std::string> digest = snapshot::file_hash(path);
    if (!digest) continue;
    hashes.set(key, *digest);

    const Value* recorded = prior_index.find(key);
    bool unchanged = recorded != nullptr && recorded->is_string() &&
                     recorded->get_ref<const std::string&>() == *digest;
    const Value* cached = cache_index.find(key);
    if (unchanged && cached != nullptr) {
      knowledge.set(key, *cached);
    } else {
      knowledge.set(key, reader(path));
    }
  }
  return scan;
}

Value file_summary_reader(const fs::path& path) {
  const std::string text = file::read_text_or_empty(path);
  Value summary = Value::object();
  summary["lines"] = static_cast<std::int64_t>(veltrane::text::split_lines_unicode(text).size());
  summary["bytes"] = static_cast<std::int64_t>(veltrane::text::length(text));
  return summary;
}

}  // namespace veltrane::scanner
