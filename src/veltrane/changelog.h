#pragma once
// The changelog text that "was it fixed?" questions are checked against, with a tier naming
// where it came from: the target's changelog file, else its git history rendered as changelog
// sections (conventional commits, or plain subjects at reduced confidence), else nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::changelog {

inline constexpr std::string_view TIER_CHANGELOG_MD = "changelog_md";
inline constexpr std::string_view TIER_CONVENTIONAL = "conventional_commits";
inline constexpr std::string_view TIER_GIT_LOG = "git_log_reduced_confidence";
inline constexpr std::string_view TIER_NONE = "none";

inline constexpr std::string_view DEFAULT_CHANGELOG_PATH = "CHANGELOG.md";
inline constexpr std::int64_t DEFAULT_GIT_LIMIT = 200;
inline constexpr std::chrono::milliseconds GIT_TIMEOUT{30000};

struct LoadOptions {
  // Most recent commits asked of git.
  std::int64_t git_limit = DEFAULT_GIT_LIMIT;
  std::chrono::milliseconds git_timeout = GIT_TIMEOUT;
};

struct Changelog {
  std::string text;  // empty only with TIER_NONE
  std::string tier;
};

// Never throws for a missing, blank or unreadable file or a failing git; each ends in a tier.
Changelog load_changelog(const std::filesystem::path& repo_root,
                         std::string_view changelog_path = DEFAULT_CHANGELOG_PATH,
                         const LoadOptions& options = {});

namespace detail {

struct CommitRecord {
  std::string short_hash;
  std::string iso_date;
  std::string subject;
  bool operator==(const CommitRecord&) const = default;
};

// Runs "git -C <repo_root> <args...>"; the decoded standard output (bad bytes as U+FFFD), or
// nothing when git cannot run (logged) or exits non-zero (not logged).
std::optional<std::string> run_git(const std::filesystem::path& repo_root,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = GIT_TIMEOUT);
// Newest first, at most `limit` non-merge commits.
std::vector<CommitRecord> git_log_records(const std::filesystem::path& repo_root,
                                          std::int64_t limit,
                                          std::chrono::milliseconds timeout = GIT_TIMEOUT);
bool is_conventional(std::string_view subject);
double fraction_conventional(const std::vector<CommitRecord>& records);
std::string synthesize_sections(const std::vector<CommitRecord>& records, bool reduced_confidence);

}  // namespace detail

}  // namespace veltrane::changelog
