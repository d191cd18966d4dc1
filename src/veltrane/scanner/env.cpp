#include "veltrane/scanner/env.h"

#include <algorithm>
#include <optional>

#include "veltrane/base/file.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {

namespace {

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

Value grep_env(const std::filesystem::path& env_path, const GrepEnvOptions& options) {
  Value flags = Value::object();
  std::optional<file::LineReader> lines = file::lines_if_exists(env_path);
  if (!lines) return flags;

  std::vector<std::string> names;
  if (options.allowlist) {
    names = *options.allowlist;
  } else {
    names.assign(ENV_ALLOWLIST.begin(), ENV_ALLOWLIST.end());
  }
  if (names.empty()) return flags;

  // One stray byte must not cost the cycle its flags: the names are ASCII, so replacement never
  // touches them. Replacing line by line gives the lines of the replaced file: no line break is
  // part of an invalid sequence.
  std::string replaced;
  while (const std::optional<std::string_view> raw = lines->next()) {
    std::string_view content = *raw;
    if (!veltrane::text::is_valid_utf8(content)) {
      replaced = veltrane::text::decode_replace(content);
      content = replaced;
    }
    std::string_view line = veltrane::text::strip(content);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = veltrane::text::strip(line.substr(0, eq));
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::string_view value = veltrane::text::strip(line.substr(eq + 1));
    value = strip_char(value, '"');
    value = strip_char(value, '\'');
    flags[std::string(name)] = std::string(value);
  }
  return flags;
}

}  // namespace veltrane::scanner
