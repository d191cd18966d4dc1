#include "veltrane/ledger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"
#include "veltrane/scanner/changelog_match.h"
#include "veltrane/scanner/prior_reports.h"

namespace veltrane::ledger {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.ledger");
  return instance;
}

// A member's text; a missing or non-text value counts as empty text.
std::string text_of(const Value& map, std::string_view key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmed(std::string_view s) { return std::string(text::strip(s)); }

std::string normalised_action(std::string_view action) { return text::upper(text::strip(action)); }

// Kind names as the skipped-line warning shows them.
std::string kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array:
      return "list";
    case Value::value_t::string:
      return "str";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::object:
      return "dict";
    default:
      return "null";
  }
}

// False when nothing can be at `path`, a file standing where one of its folders belongs
// included; errors other than that are left for the read to raise.
bool may_exist(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) || ec;
}

void log_no_ledger(const fs::path& path) {
  logger().info("KORVO_LEDGER read: no ledger file at " + path.string() + " (empty ledger)");
}

// One non-blank line as an entry, or nullopt with the line's warning.
std::optional<Value> decode_line(std::string_view line, std::size_t line_no) {
  Value v;
  try {
    // Each line decodes on its own: one bad byte costs its line, not the whole ledger.
    v = json::loads(line);
  } catch (const ValueError& e) {
    logger().warning("KORVO_LEDGER skip line " + std::to_string(line_no) + ": unparseable JSON (" +
                     e.what() + ")");
    return std::nullopt;
  }
  if (!v.is_object()) {
    logger().warning("KORVO_LEDGER skip line " + std::to_string(line_no) + ": entry is " +
                     kind_name(v) + ", not an object");
    return std::nullopt;
  }
  return v;
}

constexpr std::size_t kNoSlug = static_cast<std::size_t>(-1);
constexpr int kUnknownAction = -1;

// text::strip, without decoding when both ends are visible ASCII (the usual slug).
std::string_view strip_text(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return text::strip(s);
}

// Index in STATE_BY_ACTION of the normalised action, or kUnknownAction with the normalised text
// in `unknown`.
int action_index(std::string_view action, std::string& unknown) {
  for (std::size_t i = 0; i < STATE_BY_ACTION.size(); ++i) {
    if (action == STATE_BY_ACTION[i].first) return static_cast<int>(i);  // already normal
  }
  const std::string normalised = normalised_action(action);
  for (std::size_t i = 0; i < STATE_BY_ACTION.size(); ++i) {
    if (normalised == STATE_BY_ACTION[i].first) return static_cast<int>(i);
  }
  unknown = normalised;
  return kUnknownAction;
}

// Trimmed slugs, each kept once: a long ledger over a few slugs costs no text per entry.
class SlugTable {
 public:
  std::size_t id(std::string_view slug) {
    auto it = ids_.find(slug);
    if (it != ids_.end()) return it->second;
    names_.emplace_back(slug);
    ids_.emplace(std::string(slug), names_.size() - 1);
    return names_.size() - 1;
  }
  const std::string& name(std::size_t id) const { return names_[id]; }
  std::size_t size() const { return names_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
};

// What the fold needs of one entry: its trimmed slug (an id, kNoSlug when empty) and the index
// of its action, or the normalised action that has none.
struct PendingFold {
  std::size_t index = 0;  // of the entry, or of its line
  std::size_t slug = kNoSlug;
  int action = kUnknownAction;
  std::string unknown_action = "";
};

struct Winner {
  std::size_t slug = 0;
  std::size_t index = 0;  // of the slug's last valid entry
  std::string_view line;  // that entry's line, while the stretch of the file it is in is held
  std::string_view state;
};

// The fold over the entries' slugs and actions: each slug's last valid entry, slugs in order of
// their first valid entry, with the fold's warnings.
class Folder {
 public:
  PendingFold pending(std::size_t index, std::string_view slug, std::string_view action) {
    PendingFold p{.index = index, .slug = kNoSlug, .action = kUnknownAction, .unknown_action = ""};
    const std::string_view trimmed_slug = strip_text(slug);
    if (!trimmed_slug.empty()) p.slug = slugs_.id(trimmed_slug);
    p.action = action_index(action, p.unknown_action);
    return p;
  }

  // The fold's warnings wait for log_warnings(): a reader that folds while it reads still logs
  // every line's warning before any of the fold's, as reading first and folding after does.
  // True when the entry became its slug's winner.
  bool fold(const PendingFold& p, std::string_view line = {}) {
    if (p.slug == kNoSlug) {
      warnings_.push_back("KORVO_LEDGER fold skip: entry without slug");
      return false;
    }
    if (p.action == kUnknownAction) {
      warnings_.push_back("KORVO_LEDGER fold skip slug=" + quote(slugs_.name(p.slug)) +
                          ": unknown action " + quote(p.unknown_action));
      return false;
    }
    if (position_.size() <= p.slug) position_.resize(slugs_.size(), kNoSlug);
    std::size_t& pos = position_[p.slug];
    if (pos == kNoSlug) {
      pos = winners_.size();
      winners_.push_back({.slug = p.slug, .index = 0, .line = {}, .state = {}});
    }
    winners_[pos].index = p.index;
    winners_[pos].line = line;
    winners_[pos].state = STATE_BY_ACTION[static_cast<std::size_t>(p.action)].second;
    return true;
  }

  // The slug's winner (the slug has one).
  const Winner& winner(std::size_t slug) const { return winners_[position_[slug]]; }

  void log_warnings() {
    for (const std::string& w : warnings_) logger().warning(w);
    warnings_.clear();
  }

  SlugTable& slugs() { return slugs_; }
  const std::vector<Winner>& winners() const { return winners_; }

 private:
  SlugTable slugs_;
  std::vector<std::size_t> position_;  // slug id -> position in winners_
  std::vector<Winner> winners_;
  std::vector<std::string> warnings_;
};

// The states of the winners, each made from its entry by `entry_of(winner)`. The slugs are
// unique, so they go straight into the map's entries.
template <typename EntryOf>
Value build_states(Folder& folder, EntryOf entry_of) {
  Value states = Value::object();
  auto& members = static_cast<Value::object_t::Container&>(states.get_ref<Value::object_t&>());
  members.reserve(folder.winners().size());
  for (const Winner& w : folder.winners()) {
    Value record = entry_of(w);
    record["state"] = std::string(w.state);
    members.emplace_back(folder.slugs().name(w.slug), std::move(record));
  }
  return states;
}

// One stretch of the ledger file, starting at a line start and ending after a line feed (or at
// the end of the file), scanned on its own: its lines split as text::split_lines splits them,
// each non-blank line's slug and action taken by the member scanner where it can judge.
struct Chunk {
  struct Line {
    std::string_view text;
    std::size_t number = 0;      // 0-based within the chunk
    bool decided = false;        // false: the full reader decides
    std::size_t slug = kNoSlug;  // in `slugs`
    int action = kUnknownAction;
    std::size_t unknown = 0;  // in `unknown_actions`
  };

  const char* begin = nullptr;
  const char* end = nullptr;
  std::size_t lines = 0;
  std::vector<Line> scanned = {};
  SlugTable slugs = {};
  std::vector<std::string> unknown_actions = {};

  void scan(const char* readable_end) {
    json::MemberScanner scanner({"slug", "action"});
    const std::vector<std::string_view> texts =
        text::split_lines(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    lines = texts.size();
    scanned.reserve(texts.size());
    for (std::size_t number = 0; number < texts.size(); ++number) {
      const std::string_view text = texts[number];
      if (strip_text(text).empty()) continue;
      Line line{.text = text, .number = number};
      const bool padded = static_cast<std::size_t>(readable_end - (text.data() + text.size())) >=
                          json::MemberScanner::kPadding;
      if (auto members = scanner.scan(text, padded)) {
        line.decided = true;
        const std::string_view slug = strip_text((*members)[0].value_or(std::string_view()));
        if (!slug.empty()) line.slug = slugs.id(slug);
        std::string unknown;
        line.action = action_index((*members)[1].value_or(std::string_view()), unknown);
        if (line.action == kUnknownAction) {
          line.unknown = unknown_actions.size();
          unknown_actions.push_back(std::move(unknown));
        }
      }
      scanned.push_back(line);
    }
  }
};

// Large ledgers are read and scanned in up to this many stretches at once; small ones in the
// calling thread.
constexpr std::size_t kMaxScanThreads = 4;
constexpr std::size_t kMinChunkBytes = 1 << 20;

// A large ledger is read this much at a time: enough to keep every scan thread busy, little
// beside a large file.
constexpr std::size_t kStretchBytes = std::size_t{16} << 20;

std::size_t scan_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxScanThreads);
}

// `readable_end`: how far past the end of `bytes` memory may be read (not what it holds).
std::vector<Chunk> scan_chunks(std::string_view bytes, const char* readable_end) {
  const std::size_t count =
      std::clamp<std::size_t>(bytes.size() / kMinChunkBytes, 1, scan_threads());
  std::vector<Chunk> chunks;
  const char* const file_end = bytes.data() + bytes.size();
  const char* start = bytes.data();
  for (std::size_t i = 0; i < count && start < file_end; ++i) {
    const char* end = file_end;
    if (i + 1 < count) {
      const char* target = std::max(start, bytes.data() + bytes.size() * (i + 1) / count);
      const char* lf = static_cast<const char*>(
          std::memchr(target, '\n', static_cast<std::size_t>(file_end - target)));
      end = lf ? lf + 1 : file_end;
    }
    Chunk chunk;
    chunk.begin = start;
    chunk.end = end;
    chunks.push_back(std::move(chunk));
    start = end;
  }
  // A thread that cannot be started leaves its stretch to this one.
  std::vector<std::thread> threads;
  std::vector<Chunk*> left;
  if (!chunks.empty()) left.push_back(&chunks.front());
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    try {
      threads.emplace_back([&chunk = chunks[i], readable_end] { chunk.scan(readable_end); });
    } catch (const std::system_error&) {
      left.push_back(&chunks[i]);
    }
  }
  for (Chunk* chunk : left) chunk->scan(readable_end);
  for (std::thread& t : threads) t.join();
  return chunks;
}

// The ledger a stretch at a time, each ending just after a line feed (or at the end of the file),
// so that no line, nor any CR LF, is split between two stretches. A line longer than a stretch
// grows the buffer, but reads stay stretch-sized, so memory is the longest line plus a stretch.
class Stretches {
 public:
  Stretches(file::UniqueFd fd, const fs::path& path, std::size_t size)
      : fd_(std::move(fd)), path_(path), size_(file::block_for(fd_.get(), size)), buf_(size_) {}

  // The next stretch, valid until the next call; empty at the end of the file.
  std::string_view next() {
    std::memmove(buf_.data(), buf_.data() + taken_, have_ - taken_);
    have_ -= taken_;
    taken_ = 0;
    std::size_t searched = 0;  // [0, searched) holds no line feed
    for (;;) {
      if (have_ == buf_.size()) buf_.grow();
      const std::size_t want = std::min(buf_.size(), have_ + size_);
      if (!eof_ && have_ < want) {
        const std::size_t n = file::read_at(fd_.get(), buf_.data() + have_, want - have_, offset_,
                                            scan_threads(), path_);
        eof_ = n < want - have_;
        have_ += n;
        offset_ += n;
      }
      if (eof_) {
        taken_ = have_;
        break;
      }
      const void* lf = ::memrchr(buf_.data() + searched, '\n', have_ - searched);
      if (lf != nullptr) {
        taken_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
        break;
      }
      searched = have_;
    }
    return {buf_.data(), taken_};
  }

  // Memory past a stretch may be read up to here, whatever it holds.
  const char* readable_end() const { return buf_.data() + buf_.size(); }

 private:
  file::UniqueFd fd_;
  fs::path path_;
  std::size_t size_;
  file::ReadBuffer buf_;
  std::uint64_t offset_ = 0;  // of the first byte not yet read
  std::size_t have_ = 0;      // bytes in the buffer
  std::size_t taken_ = 0;     // of them, handed out
  bool eof_ = false;
};

// The diagnosis items of a report header. Headers come from files, so one that is not a map, or
// whose `diagnoses` is not a list, lists nothing rather than stopping every caller.
const Value& header_diagnoses(const Value& header) {
  static const Value kEmpty = Value::array();
  if (!header.is_object()) return kEmpty;
  auto it = header.find("diagnoses");
  if (it == header.end() || !it->is_array()) return kEmpty;
  return *it;
}

bool matches_default(std::string_view title, std::string_view changelog) {
  return scanner::matches_changelog(title, changelog);
}

// The default matcher's verdicts on all titles at once, which reads the changelog once rather
// than once per title. Nullopt with a matcher of the caller's own, or when a title or the
// changelog does not decode: the caller then asks title by title and fails where that would.
std::optional<std::vector<bool>> default_verdicts(const Matcher& matches_fn,
                                                  const std::vector<std::string>& titles,
                                                  std::string_view changelog) {
  if (matches_fn) return std::nullopt;
  try {
    return scanner::matches_changelog_each(titles, changelog);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// count_consecutive_p1, for one slug or many: each header's listings are read once, when a streak
// first reaches the header, into slug -> whether the slug's first listing there is at "P1".
class P1Streaks {
 public:
  explicit P1Streaks(const std::vector<Value>& prior_reports)
      : headers_(prior_reports), first_is_p1_(prior_reports.size()) {}

  std::int64_t count(std::string_view slug) {
    const std::string key(slug);
    std::int64_t streak = 0;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      if (!first_is_p1_[i]) first_is_p1_[i] = listings(headers_[i]);
      const auto it = first_is_p1_[i]->find(key);
      if (it == first_is_p1_[i]->end() || !it->second) break;
      ++streak;
    }
    return streak;
  }

 private:
  static std::unordered_map<std::string, bool> listings(const Value& header) {
    std::unordered_map<std::string, bool> first;
    for (const Value& item : header_diagnoses(header)) {
      if (!item.is_object()) continue;
      std::string slug = trimmed(text_of(item, "slug"));
      if (first.contains(slug)) continue;
      first.emplace(std::move(slug), text::upper(text_of(item, "priority")) == "P1");
    }
    return first;
  }

  const std::vector<Value>& headers_;
  std::vector<std::optional<std::unordered_map<std::string, bool>>> first_is_p1_;
};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

constexpr std::array<std::string_view, 4> kLowerIsWorse = {"net_pnl", "priority_rank",
                                                           "profit_factor", "win_rate"};
constexpr std::array<std::string_view, 3> kReopenExcluded = {"priority", "times_flagged", "ts"};

}  // namespace

namespace detail {

std::optional<double> numeric(const Value& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string_view> state_by_action(std::string_view action) {
  for (const auto& [act, state] : STATE_BY_ACTION) {
    if (act == action) return state;
  }
  return std::nullopt;
}

int priority_rank(const Value& priority) {
  if (!priority.is_string()) return 99;
  const std::string label = text::upper(priority.get<std::string>());
  static constexpr std::string_view kLabels[] = {"P0", "P1", "P2", "P3"};
  for (int rank = 0; rank < 4; ++rank) {
    if (label == kLabels[rank]) return rank;
  }
  return 99;
}

// ---- the file ----

fs::path ledger_path(const fs::path& data_dir) { return data_dir / "korvo" / "decisions.jsonl"; }

namespace {

// The ledger opened for reading, or nullopt (logged) when there is none.
std::optional<file::UniqueFd> open_ledger(const fs::path& path) {
  if (may_exist(path)) {
    try {
      return file::open_regular(path);
    } catch (const FileNotFoundError&) {
    }
  }
  log_no_ledger(path);
  return std::nullopt;
}

}  // namespace

std::vector<Value> read_ledger(const fs::path& path) {
  std::optional<file::LineReader> lines;
  if (may_exist(path)) {
    try {
      lines.emplace(path);
    } catch (const FileNotFoundError&) {
    }
  }
  if (!lines) {
    log_no_ledger(path);
    return {};
  }
  std::vector<Value> entries;
  std::size_t line_no = 0;
  while (const std::optional<std::string_view> line = lines->next()) {
    ++line_no;
    if (text::strip(*line).empty()) continue;
    if (std::optional<Value> entry = decode_line(*line, line_no)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

Value read_states(const fs::path& path) { return detail::read_states(path, kStretchBytes); }

Value detail::read_states(const fs::path& path, std::size_t stretch) {
  std::optional<file::UniqueFd> fd = open_ledger(path);
  if (!fd) return Value::object();
  Stretches stretches(std::move(*fd), path, stretch);

  // In file order: the lines the scanner left undecided are read in full, with their warnings.
  // The fold's own warnings wait until every line has been read. Of the entries, only each
  // slug's winner so far is kept: read in full, or as its line once its stretch is gone.
  Folder folder;
  struct Kept {
    std::size_t index = kNoSlug;
    std::optional<Value> entry;
    std::string line;
  };
  std::vector<Kept> kept;            // by slug
  std::vector<std::size_t> won_in;   // by slug: the last stretch it won in, counted from 1
  std::vector<std::size_t> touched;  // the slugs that won in this stretch
  std::size_t stretch_no = 0;
  auto won = [&](std::size_t slug) {
    if (kept.size() <= slug) {
      kept.resize(folder.slugs().size());
      won_in.resize(folder.slugs().size(), 0);
    }
    if (won_in[slug] != stretch_no) {
      won_in[slug] = stretch_no;
      touched.push_back(slug);
    }
  };
  std::size_t entries = 0;
  std::size_t first_line = 0;
  for (std::string_view stretch = stretches.next(); !stretch.empty(); stretch = stretches.next()) {
    ++stretch_no;
    std::vector<Chunk> chunks = scan_chunks(stretch, stretches.readable_end());
    for (Chunk& chunk : chunks) {
      std::vector<std::size_t> slug_ids(chunk.slugs.size());
      for (std::size_t i = 0; i < slug_ids.size(); ++i) {
        slug_ids[i] = folder.slugs().id(chunk.slugs.name(i));
      }
      for (const Chunk::Line& line : chunk.scanned) {
        if (line.decided) {
          PendingFold p{.index = entries++,
                        .slug = line.slug == kNoSlug ? kNoSlug : slug_ids[line.slug],
                        .action = line.action,
                        .unknown_action = ""};
          if (p.action == kUnknownAction) p.unknown_action = chunk.unknown_actions[line.unknown];
          if (folder.fold(p, line.text)) won(p.slug);
          continue;
        }
        std::optional<Value> entry = decode_line(line.text, first_line + line.number + 1);
        if (!entry) continue;
        const PendingFold p =
            folder.pending(entries++, text_of(*entry, "slug"), text_of(*entry, "action"));
        if (folder.fold(p, line.text)) {
          won(p.slug);
          kept[p.slug] = {.index = p.index, .entry = std::move(entry), .line = {}};
        }
      }
      first_line += chunk.lines;
    }
    // The stretch is about to go: the winners read from it keep their lines.
    for (const std::size_t slug : touched) {
      const Winner& w = folder.winner(slug);
      Kept& k = kept[slug];
      if (k.entry && k.index == w.index) continue;
      k.index = w.index;
      k.entry.reset();
      k.line.assign(w.line);
    }
    touched.clear();
  }
  folder.log_warnings();

  return build_states(folder, [&](const Winner& w) {
    Kept& k = kept[w.slug];
    return k.entry ? std::move(*k.entry) : json::loads(k.line);
  });
}

std::string format_entry(const Value& entry) { return json::dumps(entry); }

Value append_entry(const fs::path& path, const Value& entry) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) file::make_directories(parent);
  file::append_once(path, format_entry(entry) + "\n", {.sync = true, .end_torn_line = true});
  return entry;
}

Value fold_state(const std::vector<Value>& entries) {
  Folder folder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    folder.fold(folder.pending(i, text_of(entries[i], "slug"), text_of(entries[i], "action")));
  }
  folder.log_warnings();
  // Only each slug's last valid entry is copied.
  return build_states(folder, [&](const Winner& w) { return entries[w.index]; });
}

// ---- recording ----

Value record_decision(const fs::path& data_dir, const fs::path& reports_dir,
                      const Decision& decision) {
  const std::string slug = trimmed(decision.slug);
  std::optional<SlugListing> found;
  if (!slug.empty()) found = lookup_slug(reports_dir, slug);
  if (!found) {
    throw UnknownSlugError("slug " + quote(slug) + " not found in any recent Veltrane report");
  }
  Value snapshot = build_condition_snapshot(
      {.priority = found->priority, .times_flagged = found->times_flagged});
  validate_entry({.slug = slug,
                  .action = decision.action,
                  .reason = decision.reason,
                  .condition_snapshot = snapshot,
                  .current_priority = found->priority});

  const std::string action = normalised_action(decision.action);
  Value entry = Value::object();
  entry["slug"] = slug;
  entry["action"] = action;
  entry["ts"] = time::format_stamp(time::now_utc());
  entry["operator"] = decision.operator_name;
  entry["reason"] = trimmed(decision.reason);
  entry["scope_note"] = trimmed(decision.scope_note);
  entry["condition_snapshot"] = std::move(snapshot);

  append_entry(ledger_path(data_dir), entry);
  // The operator comes from outside: quoted, a line break in it cannot start a forged log line.
  logger().info("KORVO_LEDGER recorded slug=" + quote(slug) + " action=" + action +
                " operator=" + quote(decision.operator_name) + " priority=" + found->priority);
  return entry;
}

void validate_entry(const EntryToValidate& entry) {
  if (text::strip(entry.slug).empty()) throw LedgerValidationError("slug is required");

  const std::string act = normalised_action(entry.action);
  if (std::find(ACTIONS.begin(), ACTIONS.end(), act) == ACTIONS.end()) {
    std::string allowed;
    for (std::string_view a : ACTIONS) {
      if (!allowed.empty()) allowed += ", ";
      allowed += a;
    }
    throw LedgerValidationError("invalid action " + quote(entry.action) + "; must be one of " +
                                allowed);
  }
  if (!entry.condition_snapshot.is_object()) {
    throw LedgerValidationError(
        "condition_snapshot (dict) is required -- it is the reopen boundary");
  }

  const std::string prio = text::upper(entry.current_priority);
  const bool has_reason = !text::strip(entry.reason).empty();
  if (prio == "P0") {
    if (act == ACTION_ACKNOWLEDGE) {
      throw P0NotDismissableError(
          "P0 items cannot be acknowledged. Two exits only: RESOLVE (inference-audited) or "
          "ACCEPT_RISK (pins in the Accepted-Risk Register).");
    }
    if (!has_reason) throw LedgerValidationError("reason is required for P0 " + act);
  }
  if (prio == "P1" && act == ACTION_ACKNOWLEDGE && !has_reason) {
    throw LedgerValidationError("reason is required for P1 ACKNOWLEDGE");
  }
}

Value build_condition_snapshot(const SnapshotInput& input) {
  Value snapshot = Value::object();
  snapshot["priority_rank"] = priority_rank(std::string(input.priority));
  snapshot["priority"] = text::upper(input.priority);
  snapshot["times_flagged"] = input.times_flagged;
  if (input.extra.is_object()) {
    for (const auto& [key, value] : input.extra.items()) {
      if (detail::numeric(value)) snapshot[key] = value;
    }
  }
  return snapshot;
}

std::optional<SlugListing> lookup_slug(const fs::path& reports_dir, std::string_view slug,
                                       std::size_t limit) {
  std::optional<std::string> priority;
  std::int64_t count = 0;
  for (const Value& header : scanner::read_prior_reports(reports_dir, limit)) {
    for (const Value& item : header_diagnoses(header)) {
      if (!item.is_object() || trimmed(text_of(item, "slug")) != slug) continue;
      ++count;
      if (!priority) priority = text::upper(text_of(item, "priority"));
    }
  }
  if (!priority) return std::nullopt;
  return SlugListing{.priority = *priority, .times_flagged = count};
}

// ---- reopens ----

Value build_current_conditions(std::string_view priority) {
  Value current = Value::object();
  current["priority_rank"] = priority_rank(std::string(priority));
  return current;
}

Worsening is_worsened(const Value& snapshot, const Value& current, double rel_tol) {
  Worsening out;
  if (!snapshot.is_object() || !current.is_object()) return out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) {
    if (current.contains(key)) keys.push_back(key);
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (is_one_of(key, kReopenExcluded)) continue;
    const std::optional<double> old_v = detail::numeric(snapshot.at(key));
    const std::optional<double> new_v = detail::numeric(current.at(key));
    if (!old_v || !new_v) continue;
    const double tol = rel_tol * std::max(std::fabs(*old_v), 1.0);
    const bool worse =
        is_one_of(key, kLowerIsWorse) ? *new_v < *old_v - tol : *new_v > *old_v + tol;
    if (worse) {
      out.reasons.push_back(key + " worsened " + number::format_general(*old_v) + " -> " +
                            number::format_general(*new_v));
    }
  }
  out.worsened = !out.reasons.empty();
  return out;
}

Value compute_reopens(const Value& states, const Value& priorities) {
  Value reopens = Value::object();
  if (!states.is_object()) return reopens;
  for (const auto& [slug, record] : states.items()) {
    const std::string state = text_of(record, "state");
    if (state != STATE_ACKNOWLEDGED && state != STATE_ACCEPTED_RISK) continue;
    const auto flagged = priorities.find(slug);  // end() for anything but a map
    if (flagged == priorities.end()) {
      logger().debug("KORVO_LEDGER reopen skip slug=" + quote(slug) + ": not flagged this cycle");
      continue;
    }
    const Value current =
        build_current_conditions(flagged->is_string() ? flagged->get<std::string>() : "");
    Value snapshot = Value::object();
    if (auto it = record.find("condition_snapshot"); it != record.end() && truthy(*it)) {
      if (!it->is_object()) {
        // Only a hand-edited line holds this; it must not stop the cycle's ledger layer.
        logger().warning("KORVO_LEDGER reopen skip slug=" + quote(slug) +
                         ": condition_snapshot is " + kind_name(*it) + ", not an object");
        continue;
      }
      snapshot = *it;
    }
    Worsening w = is_worsened(snapshot, current);
    if (!w.worsened) continue;
    logger().info("KORVO_LEDGER REOPEN slug=" + quote(slug) +
                  " (worsened beyond acknowledged scope): " + text::join(w.reasons, "; "));
    reopens[slug] = w.reasons;
  }
  return reopens;
}

// ---- promotion and audit ----

std::int64_t count_consecutive_p1(const std::vector<Value>& prior_reports, std::string_view slug) {
  return P1Streaks(prior_reports).count(slug);
}

std::vector<std::string> promote_p1_recurrence(Value& diag_records, Value& priorities,
                                               const std::vector<Value>& prior_reports,
                                               std::string_view changelog,
                                               const PromoteOptions& options) {
  const Matcher& matches = options.matches_fn ? options.matches_fn : Matcher(matches_default);
  Value private_reasons = Value::object();
  Value& reasons = options.reasons_out ? *options.reasons_out : private_reasons;
  std::vector<std::string> promoted;
  if (!diag_records.is_array()) return promoted;

  // Two walks: the first finds the records due for promotion, so that the default matcher takes
  // all their titles at once; the second decides in record order. A record that raises ends the
  // first walk, and the error is raised once the records before it are dealt with.
  struct Candidate {
    Value* record;
    Value* current;  // its slug's entry in `priorities`
    std::string slug;
    std::int64_t flags;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> titles;
  std::optional<std::string> failure;
  std::unordered_map<std::string_view, Value*> priority_of;  // filled for the first slug
  P1Streaks streaks(prior_reports);
  for (Value& record : diag_records) {
    if (!record.is_object()) {
      failure = "diagnosis record is " + kind_name(record) + ", not a map";
      break;
    }
    std::string slug = trimmed(text_of(record, "slug"));
    if (slug.empty()) continue;
    // Null and empty priorities hold no P1; the walk goes on so that every record is checked.
    if (!priorities.is_object()) {
      if (null_or_empty(priorities)) continue;
      failure = "priorities is " + kind_name(priorities) + ", not a map";
      break;
    }
    if (priority_of.empty()) {
      for (auto it = priorities.begin(); it != priorities.end(); ++it) {
        priority_of.emplace(it.key(), &it.value());
      }
    }
    const auto current = priority_of.find(slug);
    if (current == priority_of.end() || *current->second != "P1") continue;

    const std::int64_t flags = streaks.count(slug) + 1;
    if (flags < options.n) continue;

    auto title_it = record.find("title");
    titles.push_back(title_it == record.end() ? slug
                     : title_it->is_string()  ? title_it->get<std::string>()
                                              : slug);
    candidates.push_back({&record, current->second, std::move(slug), flags});
  }

  const std::optional<std::vector<bool>> verdicts =
      default_verdicts(options.matches_fn, titles, changelog);
  std::optional<ObjectWriter> reason_writer;  // for a map; anything else fails as operator[] does
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (*c.current != "P1") continue;  // promoted for an earlier record of the slug
    if (verdicts ? (*verdicts)[i] : matches(titles[i], changelog)) {
      logger().info("KORVO_LEDGER promotion skip slug=" + quote(c.slug) +
                    ": changelog inference says implemented (" + std::to_string(c.flags) +
                    " consecutive P1 flags)");
      continue;
    }

    *c.current = "P0";
    (*c.record)["priority"] = "P0";
    const std::string reason = "deterministic promotion: " + std::to_string(c.flags) +
                               " consecutive P1 flags with no inferred implementation (threshold " +
                               std::to_string(options.n) + ")";
    (*c.record)["promotion_reason"] = reason;
    if (reasons.is_object() || reasons.is_null()) {
      if (!reason_writer) reason_writer.emplace(reasons);
      reason_writer->set(c.slug, reason);
    } else {
      reasons[c.slug] = reason;
    }
    promoted.push_back(c.slug);
    logger().info("KORVO_LEDGER PROMOTED slug=" + quote(c.slug) + " P1->P0: " + reason);
  }
  if (failure) throw TypeError(*failure);
  return promoted;
}

Value audit_resolutions(const Value& states, std::string_view changelog, const Value& titles,
                        const Matcher& matches_fn) {
  const Matcher& matches = matches_fn ? matches_fn : Matcher(matches_default);
  Value resolutions = Value::object();
  if (!states.is_object()) return resolutions;
  const ObjectIndex title_index(titles);
  std::vector<std::string> slugs;
  std::vector<std::string> slug_titles;
  for (const auto& [slug, record] : states.items()) {
    if (text_of(record, "state") != STATE_RESOLVED) continue;
    const Value* title = title_index.find(slug);
    const bool titled =
        title != nullptr && title->is_string() && !title->get_ref<const std::string&>().empty();
    slug_titles.push_back(titled ? title->get<std::string>() : slug);
    slugs.push_back(slug);
  }
  const std::optional<std::vector<bool>> verdicts =
      default_verdicts(matches_fn, slug_titles, changelog);
  ObjectWriter writer(resolutions);
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    const bool verified = verdicts ? (*verdicts)[i] : matches(slug_titles[i], changelog);
    const std::string_view verdict = verified ? VERDICT_VERIFIED : VERDICT_UNVERIFIED;
    writer.set(slugs[i], std::string(verdict));
    logger().info("KORVO_LEDGER resolve audit slug=" + quote(slugs[i]) + " -> " +
                  std::string(verdict));
  }
  return resolutions;
}

}  // namespace veltrane::ledger
