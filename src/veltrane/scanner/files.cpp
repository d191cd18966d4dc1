#include "veltrane/scanner/files.h"

#include <exception>
#include <optional>
#include <vector>

#include "veltrane/base/file.h"
#include "veltrane/base/parallel.h"
#include "veltrane/base/text.h"
#include "veltrane/snapshot.h"

namespace veltrane::scanner {

namespace {
// Tracked files hashed at the same time, at most.
constexpr std::size_t HASHING_THREADS = 4;
}  // namespace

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
  // Hashing is most of the work: the files are hashed side by side first, then taken in order,
  // so the reader calls and any error come as they would one file after the other.
  struct Hashed {
    std::string key;
    std::optional<std::string> digest;
    std::exception_ptr error;
  };
  std::vector<Hashed> hashed(paths.size());
  parallel::for_each_index(paths.size(), HASHING_THREADS, [&](std::size_t i) {
    try {
      hashed[i].key = path_key(paths[i]);
      hashed[i].digest = snapshot::file_hash(fs::path(hashed[i].key));
    } catch (...) {
      hashed[i].error = std::current_exception();
    }
  });
  for (Hashed& entry : hashed) {
    if (entry.error) std::rethrow_exception(entry.error);
    std::string& key = entry.key;
    const fs::path path(key);
    const std::optional<std::string>& digest = entry.digest;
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
