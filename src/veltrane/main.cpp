/*
 * Wires the command line, the configuration and one diagnostic cycle together. run_program turns
 * argv into strings and calls main, which parses options, sets the log level, loads the
 * configuration and runs run_once. Any exception that escapes is printed on stderr with its type
 * name and message and becomes exit status 1. run_once checks the repository root, installs the
 * adapter context, loads the changelog, resolves the log file from glob patterns, checks the
 * deadline entries, and then hands everything to engine::run_korvo_cycle. The glob helpers walk
 * the filesystem themselves with fnmatch, so pattern matching is decided here.
 */
#include "veltrane/main.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "veltrane/adapters/adapters.h"
#include "veltrane/adapters/generic.h"
#include "veltrane/analyzer.h"
#include "veltrane/base/cli.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"
#include "veltrane/changelog.h"
#include "veltrane/engine/cycle.h"
#include "veltrane/llm.h"

namespace veltrane::main {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.__main__");
  return instance;
}

// ---- log path resolution ----

bool has_magic(std::string_view component) {
  // Only these three characters make a component a pattern. Since fnmatch is called with
  // FNM_NOESCAPE, a backslash is matched literally.
  return component.find_first_of("*?[") != std::string_view::npos;
}

// `dir` and every directory below it, without following symbolic links (a link loop cannot
// trap the walk); unreadable directories are passed over.
void each_directory_below(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
  visit(dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // An error while advancing stops the listing of this directory, but keeps every visit already
  // made.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // is_directory follows links, so the is_symlink test is what keeps links to directories out of
    // the walk.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
      each_directory_below(it->path(), visit);
  }
}

// Matches parts[i..] against the tree below dir, one component per recursion level, and appends
// each full match to out in directory-listing order.
void glob_from(const fs::path& dir, const std::vector<std::string>& parts, std::size_t i,
               std::vector<fs::path>& out) {
  if (i == parts.size()) {
    out.push_back(dir);
    return;
  }
  const std::string& part = parts[i];
  const bool last = i + 1 == parts.size();
  std::error_code ec;
  // '**' hands the rest of the pattern to dir and to every directory beneath it.
  if (part == "**") {
    each_directory_below(dir, [&](const fs::path& d) { glob_from(d, parts, i + 1, out); });
    return;
  }
  // A literal component is probed directly instead of listed. As the last component it matches
  // anything that exists, even a dangling link, because symlink_status does not follow it. In the
  // middle it must be a directory, with links followed.
  if (!has_magic(part)) {
    const fs::path next = dir / part;
    if (last ? fs::symlink_status(next, ec).type() != fs::file_type::not_found && !ec
             : fs::is_directory(next, ec)) {
      glob_from(next, parts, i + 1, out);
    }
    return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // No FNM_PERIOD is passed, so '*' also matches names that begin with a dot.
    if (::fnmatch(part.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
    std::error_code type_ec;
    // Intermediate matches must be directories to descend into; the last component accepts an
    // entry of any type.
    if (last || it->is_directory(type_ec)) glob_from(it->path(), parts, i + 1, out);
  }
}

// Pattern components; consecutive "**" collapse (they match the same levels).
std::vector<std::string> pattern_parts(const std::string& pattern) {
  if (pattern.empty()) throw ValueError("Unacceptable pattern: " + quote(pattern));
  if (pattern.front() == '/')
    throw ValueError("Non-relative patterns are unsupported: " + quote(pattern));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    std::string part = pattern.substr(start, slash - start);
    if (!part.empty() && part != "." && !(part == "**" && !parts.empty() && parts.back() == "**")) {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  // A pattern such as '.' or './' leaves no component and is rejected here.
  if (parts.empty()) throw ValueError("Unacceptable pattern: " + quote(pattern));
  return parts;
}

// ---- start-up checks ----

std::string node_text(const toml::node* node) {
  // Texts come back unquoted; any other value is written through the TOML library's stream output,
  // so a numeric key prints as digits. A missing node gives an empty name.
  if (node == nullptr) return "";
  if (const auto* s = node->as_string()) return s->get();
  std::ostringstream out;
  node->visit([&](const auto& v) { out << v; });
  return out.str();
}

std::string kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a quoted text";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a real number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time of day";
    case toml::node_type::date_time:
      return "a date with a time of day";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "no value";
  }
}

// fs::status follows links, so a link to a directory is accepted. not_found is tested first so
// that a missing root gets its own message rather than the generic one.
void check_repo_root(const fs::path& root) {
  std::error_code ec;
  const auto status = fs::status(root, ec);
  if (status.type() == fs::file_type::not_found) {
    throw ConfigError("repo_root " + quote(root.string()) + " does not exist");
  }
  if (ec)
    throw ConfigError("repo_root " + quote(root.string()) + " cannot be examined: " + ec.message());
  if (!fs::is_directory(status)) {
    throw ConfigError("repo_root " + quote(root.string()) + " is not a directory");
  }
}

}  // namespace

namespace detail {

fs::path resolve_log_path(const fs::path& repo_root,
                          const std::optional<std::vector<std::string>>& log_globs) {
  // Without patterns (none given, or an empty list) the default path is returned without checking
  // that it exists.
  if (!log_globs || log_globs->empty()) return repo_root / "logs/app.log";

  std::vector<fs::path> candidates;
  // Each pattern is split just before it is walked, so a malformed pattern raises ValueError even
  // when an earlier pattern already matched.
  for (const std::string& pattern : *log_globs)
    glob_from(repo_root, pattern_parts(pattern), 0, candidates);

  // Newest regular file (links followed) at full time precision; the first gathered wins a tie.
  // A candidate that vanishes or cannot be examined before it is compared is passed over.
  std::optional<fs::path> best;
  struct timespec best_time {};
  for (const fs::path& candidate : candidates) {
    struct stat st {};
    // stat follows links, so a link to a regular file competes with its target's time; directories
    // and other entry types are skipped.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!best || st.st_mtim.tv_sec > best_time.tv_sec ||
        (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec)) {
      best = candidate;
      best_time = st.st_mtim;
    }
  }
  if (best) return *best;
  // When nothing matched, the first pattern itself is joined to the root, so the returned path may
  // still contain glob characters and need not exist.
  return repo_root / log_globs->front();
}

// Logs the trimmed title as a headline line and reports that nothing was pushed; the body is
// ignored.
Value noop_push(std::string_view title, std::string_view /*body*/) {
  logger().info("VELTRANE_HEADLINE: " + std::string(text::strip(title)));
  Value result = Value::object();
  result["pushed"] = false;
  result["reason"] = "no_push_configured";
  return result;
}

// Raises on the first bad entry and names it by its key. A monthly entry needs an integer
// day_of_month of at least 1. Any other kind, including a missing or non-text kind, needs a TOML
// date in due.
void check_deadline_entries(const std::vector<config::DeadlineEntry>& entries) {
  for (const config::DeadlineEntry& entry : entries) {
    const std::string name = "deadline " + quote(node_text(entry.get("key")));
    const toml::node* kind = entry.get("kind");
    if (kind != nullptr && kind->is_string() && kind->as_string()->get() == "monthly") {
      const toml::node* day = entry.get("day_of_month");
      if (day == nullptr) throw ConfigError(name + ": day_of_month is missing (monthly deadline)");
      if (!day->is_integer()) {
        throw ConfigError(name + ": day_of_month is " + kind_name(*day) + ", not a whole number");
      }
      if (day->as_integer()->get() < 1) {
        throw ConfigError(name + ": day_of_month must be at least 1, got " +
                          std::to_string(day->as_integer()->get()));
      }
      continue;
    }
    const toml::node* due = entry.get("due");
    if (due == nullptr)
      throw ConfigError(name + ": due is missing (write a date: due = 2026-12-31)");
    if (due->is_date()) continue;
    std::string problem = name + ": due is " + kind_name(*due) + ", not a date";
    // For a quoted value the message repeats the same text as it would be written without quotes.
    if (due->is_string()) problem += " (write it unquoted: due = " + due->as_string()->get() + ")";
    throw ConfigError(problem);
  }
}

}  // namespace detail

Value run_once(const config::VeltraneConfig& cfg) {
  // An empty root names the working directory, as "." does.
  const fs::path configured_root =
      cfg.repo_root().empty() ? fs::path(".") : fs::path(cfg.repo_root());
  // absolute comes first, so a relative root resolves against the working directory.
  // weakly_canonical accepts a path whose tail does not exist, which leaves the missing case to
  // check_repo_root.
  const fs::path repo_root = fs::weakly_canonical(fs::absolute(configured_root));
  // A missing root would only lead the cycle to create stray directories and spend a model call
  // on empty evidence.
  check_repo_root(repo_root);

  adapters::reset_context();
  std::shared_ptr<adapters::SourceHealthProvider> source_health;
  // A source-health provider is installed only when sources are configured; otherwise the context
  // carries a null one.
  if (!cfg.sources().empty()) {
    source_health = std::make_shared<adapters::GenericHttpSourceHealth>(cfg.sources());
  }
  adapters::set_context({.settings = cfg.settings_provider(), .source_health = source_health});

  auto changelog = changelog::load_changelog(repo_root, cfg.changelog_path());
  logger().info("veltrane: changelog tier=" + changelog.tier +
                " (len=" + std::to_string(text::length(changelog.text)) + ")");

  // build_llm_fn checks the provider and key here, before any evidence is gathered; it makes no
  // request.
  engine::CycleOptions options{.llm_fn = llm::build_llm_fn(cfg.llm()),
                               .push_fn = [](const std::string& title, const std::string& body) {
                                 return detail::noop_push(title, body);
                               }};
  options.log_path = detail::resolve_log_path(repo_root, cfg.log_globs());
  const fs::path output_dir(cfg.output_dir());
  // A relative output_dir is taken against the resolved repo root, not the working directory.
  options.output_dir = output_dir.is_absolute() ? output_dir : repo_root / output_dir;
  options.tracked_files = cfg.tracked_files();
  std::vector<config::DeadlineEntry> deadlines;
  for (const config::DeadlineSpec& spec : cfg.deadlines()) deadlines.push_back(spec.as_dict());
  // Checked now rather than halfway through the cycle, after the evidence was gathered.
  detail::check_deadline_entries(deadlines);
  options.deadline_entries = std::move(deadlines);
  options.system_prompt =
      analyzer::build_system_prompt(cfg.target_description(), cfg.domain_context());
  options.env_allowlist = cfg.env_allowlist();
  options.changelog_text = std::move(changelog.text);

  Value result = engine::run_korvo_cycle(repo_root, time::local_today(), "daily", options);
  // The changelog tier is added to the cycle's result after the run, so it appears whatever the
  // cycle returned.
  result["changelog_tier"] = changelog.tier;
  return result;
}

int main(const std::vector<std::string>& args) {
  // argv is rebuilt with a program name in front for cli::parse. The strings in owned back the
  // char pointers, so they must outlive the parse.
  std::vector<std::string> owned{"veltrane"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto parsed = cli::parse(static_cast<int>(owned.size()), argv.data(), "veltrane",
                                 "Veltrane standalone diagnostic scan.");
  // Without options, parsing has already decided the run's outcome, and its exit status is
  // returned as it is.
  if (!parsed.options) return parsed.exit_status;

  log::set_level(log::parse_level(parsed.options->log_level));
  const config::VeltraneConfig cfg = config::load(parsed.options->config);
  const Value result = run_once(cfg);

  std::string chosen = "(none)";
  // brief_path is preferred; report_path is used only when brief_path is missing or falsy, and
  // '(none)' is printed when both are.
  for (const char* key : {"brief_path", "report_path"}) {
    const auto it = result.find(key);
    if (it != result.end() && truthy(*it)) {
      chosen = to_text(*it);
      break;
    }
  }
  logger().info("veltrane: cycle complete. brief=" + chosen);
  // The path line is what a caller waits for: not getting it out is a failed run.
  if (std::fputs((chosen + "\n").c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    // The errno of the failing stdio call becomes an OS error, which run_program reports with exit
    // status 1.
    throw_os_error(errno, "<stdout>");
  }
  return 0;
}

int run_program(int argc, char** argv) {
  // argv[0] is dropped when present, since main puts its own program name in front.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrane: %s: %s\n", error_type_name(std::current_exception()).c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "veltrane: %s\n", error_type_name(std::current_exception()).c_str());
  }
  return 1;
}

}  // namespace veltrane::main
