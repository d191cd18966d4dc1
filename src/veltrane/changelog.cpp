/*
 * Finds a changelog text for a repository and labels how trustworthy it is. load_changelog first
 * reads the file at repo_root/changelog_path and uses it when it is a regular file with non-blank
 * text. Otherwise it runs git log through run_git and git_log_records to get one CommitRecord per
 * commit. If no commits come back, the result is empty. If at least half the subjects are
 * conventional commits, synthesize_sections renders the records plainly; if fewer are, it adds a
 * reduced-confidence title.
 */
#include "veltrane/changelog.h"

#include <exception>
#include <system_error>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/log.h"
#include "veltrane/base/process.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::changelog {

namespace {

namespace fs = std::filesystem;

const log::Logger& logger() {
  static const log::Logger instance("veltrane.changelog");
  return instance;
}

// At or above this share the git tier is conventional: 3 conventional subjects of 6 gives 0.5 and
// Tier B, while 2 of 5 gives 0.4 and Tier C.
constexpr double kConventionalShare = 0.5;
constexpr char kFieldSeparator = '\x1f';
constexpr std::string_view kReducedTitle =
    "# Changelog (REDUCED CONFIDENCE: synthesized from raw git log; no CHANGELOG.md and commits "
    "are not conventional)";

// The match must start the subject: a known type, an optional parenthesised scope, an optional
// "!", a colon, whitespace and then text, in any letter case. "Fix(api)!: drop x" matches; "fix:"
// alone does not.
const Regex& conventional_re() {
  static const Regex re(
      R"(^(feat|fix|perf|refactor|build|chore|docs|test|ci|revert|style)(\([^)]*\))?(!)?:\s+.+)",
      Regex::kIgnoreCase);
  return re;
}

// The file's text when it is a regular file that reads; nullopt otherwise (a failed read is
// logged, a missing file is not).
std::optional<std::string> read_changelog_file(const fs::path& path,
                                               std::string_view changelog_path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreachable path into nullopt instead of an
  // exception, so those cases fall back to git without a log line.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return file::read_text_replacing(path);
  } catch (...) {
    logger().warning("changelog: reading " + std::string(changelog_path) + " failed (" +
                     error_type_name(std::current_exception()) + "); falling back to git");
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

std::optional<std::string> run_git(const fs::path& repo_root, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"git", "-C", repo_root.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunResult result;
  try {
    result = process::run(argv, {.timeout = timeout});
  } catch (...) {
    logger().warning("changelog: git invocation failed (" +
                     error_type_name(std::current_exception()) + ")");
    return std::nullopt;
  }
  // A non-zero exit, such as outside a repository, is treated like a failed launch, and callers
  // see no history.
  if (result.status != 0) return std::nullopt;
  // One subject that is not UTF-8 must not throw the whole history away.
  return text::decode_replace(result.output);
}

std::vector<CommitRecord> git_log_records(const fs::path& repo_root, std::int64_t limit,
                                          std::chrono::milliseconds timeout) {
  const auto output = run_git(repo_root,
                              {"log", "-n" + std::to_string(limit), "--no-merges", "--date=short",
                               "--pretty=%h%x1f%ad%x1f%s"},
                              timeout);
  std::vector<CommitRecord> records;
  if (!output || output->empty()) return records;
  for (std::string_view line : text::split_lines_unicode(*output)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Cuts the line at every separator, and the last field runs to the line's end. "h␟d␟s" gives
    // three fields.
    for (std::size_t at = line.find(kFieldSeparator);; at = line.find(kFieldSeparator, start)) {
      fields.push_back(line.substr(start, at == std::string_view::npos ? at : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    // Blank lines, and subjects that themselves contain the separator, do not give exactly three
    // fields and are dropped.
    if (fields.size() != 3) continue;
    records.push_back({std::string(text::strip(fields[0])), std::string(text::strip(fields[1])),
                       std::string(text::strip(fields[2]))});
  }
  return records;
}

bool is_conventional(std::string_view subject) {
  return conventional_re().match(subject).has_value();
}

double fraction_conventional(const std::vector<CommitRecord>& records) {
  // Guards the division; load_changelog never reaches here with no records.
  if (records.empty()) return 0.0;
  std::size_t conventional = 0;
  for (const auto& r : records) {
    if (is_conventional(r.subject)) ++conventional;
  }
  return static_cast<double>(conventional) / static_cast<double>(records.size());
}

std::string synthesize_sections(const std::vector<CommitRecord>& records, bool reduced_confidence) {
  std::vector<std::string> lines;
  if (reduced_confidence) {
    lines.emplace_back(kReducedTitle);
    lines.emplace_back();
  }
  for (const auto& r : records) {
    // This heading shape, with the short YYYY-MM-DD date git prints, matches briefing's
    // CHANGELOG_DATED, so each synthesized commit can be dated by fixes_shipped_this_week.
    lines.push_back("## [" + r.short_hash + "] - " + r.iso_date);
    lines.push_back("- " + r.subject);
    lines.emplace_back();
  }
  if (lines.empty()) return "";
  // Dropping trailing blanks and then adding one line feed makes the text end with exactly one
  // line feed and no empty last section.
  return std::string(text::rstrip(text::join(lines, "\n"))) + "\n";
}

}  // namespace detail

Changelog load_changelog(const fs::path& repo_root, std::string_view changelog_path,
                         const LoadOptions& options) {
  if (auto text = read_changelog_file(repo_root / changelog_path, changelog_path)) {
    // A whitespace-only file counts as absent and falls through to git.
    if (!text::strip(*text).empty()) {
      logger().info("changelog: Tier A (native " + std::string(changelog_path) + ")");
      return {std::move(*text), std::string(TIER_CHANGELOG_MD)};
    }
  }

  const auto records = detail::git_log_records(repo_root, options.git_limit, options.git_timeout);
  if (records.empty()) {
    logger().warning("changelog: no CHANGELOG.md and no git history; empty.");
    return {"", std::string(TIER_NONE)};
  }
  const std::string n = std::to_string(records.size());
  if (detail::fraction_conventional(records) >= kConventionalShare) {
    logger().info("changelog: Tier B (conventional commits, n=" + n + ")");
    return {detail::synthesize_sections(records, false), std::string(TIER_CONVENTIONAL)};
  }
  logger().info("changelog: Tier C (plain git log, REDUCED CONFIDENCE, n=" + n + ")");
  return {detail::synthesize_sections(records, true), std::string(TIER_GIT_LOG)};
}

}  // namespace veltrane::changelog
