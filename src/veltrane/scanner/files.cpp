#include "veltrane/scanner/files.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "veltrane/base/error.h"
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
  return detail::file_summary(path, std::size_t{256} << 10);
}

namespace detail {

namespace {

Value summary_of(std::int64_t lines, std::int64_t characters) {
  Value summary = Value::object();
  summary["lines"] = lines;
  summary["bytes"] = characters;
  return summary;
}

std::int64_t count_characters(std::string_view bytes) {
  std::int64_t count = 0;
  for (const char c : bytes) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

Value file_summary(const fs::path& path, std::size_t block) {
  // The figures are those of the text as file::read_text_or_empty reads it: strictly decoded,
  // with CR LF and lone CR as LF (a CR LF is one character fewer, still one break).
  file::UniqueFd fd;
  try {
    fd = file::open_regular(path);
  } catch (const FileNotFoundError&) {
    return summary_of(0, 0);
  } catch (const IsADirectoryError&) {
    return summary_of(0, 0);
  }
  block = file::block_for(fd.get(), block);
  // The end of a block may hold the start of a break that the next block completes (CR, or
  // the first bytes of U+0085, U+2028, U+2029): it waits at the front of the buffer.
  constexpr std::size_t kHeld = 2;
  const std::unique_ptr<char[]> buffer(new char[block + kHeld]);
  std::size_t held = 0;
  text::Utf8Validator utf8;
  std::int64_t breaks = 0;
  std::int64_t characters = 0;
  bool open_line = false;  // bytes follow the last break
  for (;;) {
    const std::size_t n = file::read_some(fd.get(), buffer.get() + held, block, path);
    const bool more = n > 0;
    const std::string_view fresh(buffer.get() + held, n);
    if (!utf8.feed(fresh)) return summary_of(0, 0);
    characters += count_characters(fresh);
    std::string_view rest(buffer.get(), held + n);
    for (;;) {
      const text::LineBreak brk = text::find_line_break(rest, text::LineBreaks::kUnicode, more);
      if (brk.len == 0) {
        open_line = open_line || brk.pos > 0;
        rest.remove_prefix(brk.pos);
        break;
      }
      ++breaks;
      if (brk.len == 2 && rest[brk.pos] == '\r') --characters;
      open_line = false;
      rest.remove_prefix(brk.pos + brk.len);
    }
    if (!more) break;
    std::memmove(buffer.get(), rest.data(), rest.size());
    held = rest.size();
  }
  if (!utf8.finish()) return summary_of(0, 0);
  return summary_of(breaks + (open_line ? 1 : 0), characters);
}

}  // namespace detail

}  // namespace veltrane::scanner
