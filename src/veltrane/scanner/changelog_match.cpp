#include "veltrane/scanner/changelog_match.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {

namespace {

const std::set<std::string, std::less<>> STOPWORDS = {
    "above", "after", "all",   "always", "and",   "any",  "are",   "because", "before", "below",
    "but",   "can",   "could", "diag",   "did",   "does", "down",  "drop",    "drops",  "each",
    "every", "few",   "fire",  "fires",  "for",   "from", "get",   "had",     "has",    "have",
    "here",  "how",   "into",  "its",    "last",  "leak", "leaks", "least",   "less",   "many",
    "may",   "more",  "most",  "much",   "never", "new",  "next",  "not",     "now",    "off",
    "old",   "one",   "our",   "out",    "over",  "past", "per",   "set",     "should", "some",
    "still", "than",  "that",  "the",    "their", "them", "then",  "there",   "they",   "this",
    "three", "two",   "under", "use",    "used",  "uses", "very",  "via",     "was",    "were",
    "what",  "when",  "which", "who",    "why",   "will", "with",  "would",   "write",  "writes",
};

constexpr std::size_t RECENT_CHANGELOG_SECTIONS = 6;
constexpr double MATCH_THRESHOLD = 0.6;

bool is_term_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'; }

bool enough_hits(std::size_t hits, std::size_t terms) {
  return static_cast<double>(hits) / static_cast<double>(terms) >= MATCH_THRESHOLD;
}

// Which of many terms occur in a text, found in one pass over it (Aho-Corasick): a search per
// term would read the text once per term, and a long term again at nearly every offset. The trie
// keeps its nodes in breadth-first order with the children of a node side by side, sorted by
// byte, so that it takes memory in proportion to the terms' total length.
class TermSet {
 public:
  // Terms consist of term characters only; they may repeat.
  explicit TermSet(const std::vector<std::string_view>& terms) : end_node_(terms.size()) {
    std::vector<std::uint32_t> sorted(terms.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::sort(sorted.begin(), sorted.end(),
              [&](std::uint32_t a, std::uint32_t b) { return terms[a] < terms[b]; });
    // Each node stands for the terms of a stretch of `sorted` sharing its path as a prefix.
    struct Stretch {
      std::uint32_t begin, end, depth;
    };
    std::size_t most_nodes = 1;
    for (std::string_view term : terms) most_nodes += term.size();
    std::vector<Stretch> stretches;
    stretches.reserve(most_nodes);
    label_.reserve(most_nodes);
    first_child_.reserve(most_nodes + 1);
    stretches.push_back({0, static_cast<std::uint32_t>(terms.size()), 0});
    label_.push_back('\0');
    for (std::uint32_t node = 0; node < stretches.size(); ++node) {
      auto [begin, end, depth] = stretches[node];
      first_child_.push_back(static_cast<std::uint32_t>(stretches.size()));
      // A term that ends here sorts before the longer ones.
      while (begin < end && terms[sorted[begin]].size() == depth) end_node_[sorted[begin++]] = node;
      while (begin < end) {
        const char c = terms[sorted[begin]][depth];
        std::uint32_t stop = begin + 1;
        while (stop < end && terms[sorted[stop]][depth] == c) ++stop;
        stretches.push_back({begin, stop, depth + 1});
        label_.push_back(c);
        begin = stop;
      }
    }
    first_child_.push_back(static_cast<std::uint32_t>(stretches.size()));

    // A node's fallback is the longest proper suffix of its path that is a node; parents come
    // before their children, so a parent's is known when the children's are worked out.
    fail_.assign(stretches.size(), kRoot);
    for (std::uint32_t node = kRoot + 1; node < stretches.size(); ++node) {
      for (std::uint32_t child = first_child_[node]; child < first_child_[node + 1]; ++child) {
        fail_[child] = step(fail_[node], label_[child]);
      }
    }
  }

  // For each term, whether it occurs in `text`.
  std::vector<bool> occurring_in(std::string_view text) const {
    std::vector<char> reached(label_.size(), 0);
    std::uint32_t node = kRoot;
    for (char c : text) {
      // No term crosses a byte that is no term character.
      node = is_term_char(c) ? step(node, c) : kRoot;
      reached[node] = 1;
    }
    // A node reached means its fallbacks were reached too; children come after their fallbacks.
    for (std::size_t node = reached.size(); node-- > 1;) {
      if (reached[node]) reached[fail_[node]] = 1;
    }
    std::vector<bool> occurs(end_node_.size());
    for (std::size_t i = 0; i < end_node_.size(); ++i) occurs[i] = reached[end_node_[i]] != 0;
    return occurs;
  }

 private:
  static constexpr std::uint32_t kRoot = 0;

  // The child of `node` by `c`, or kRoot (never anyone's child) when there is none.
  std::uint32_t child(std::uint32_t node, char c) const {
    const auto first = label_.begin() + first_child_[node];
    const auto last = label_.begin() + first_child_[node + 1];
    const auto it = std::lower_bound(first, last, c);
    return it != last && *it == c ? static_cast<std::uint32_t>(it - label_.begin()) : kRoot;
  }

  // The node for the longest suffix of (path of `node`) + c that is a node.
  std::uint32_t step(std::uint32_t node, char c) const {
    while (true) {
      const std::uint32_t next = child(node, c);
      if (next != kRoot || node == kRoot) return next;
      node = fail_[node];
    }
  }

  std::vector<char> label_;  // byte on the edge into each node
  // The children of node n are the nodes from first_child_[n] up to first_child_[n + 1].
  std::vector<std::uint32_t> first_child_;
  std::vector<std::uint32_t> fail_;      // the fallback of each node
  std::vector<std::uint32_t> end_node_;  // per term
};

}  // namespace

std::string strip_diag_prefix(std::string_view diagnosis) {
  static const Regex label(R"(^\s*DIAG-\d+\s*[:\-]?\s*)", Regex::kIgnoreCase);
  auto m = label.match(diagnosis);
  if (!m) return std::string(diagnosis);
  return std::string(diagnosis.substr(m->end()));
}

std::vector<std::string> distinctive_terms(std::string_view diagnosis) {
  std::string lowered = text::lower(strip_diag_prefix(diagnosis));
  std::vector<std::string> terms;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    // Every byte outside [a-z0-9+] separates, which covers all non-ASCII characters.
    std::size_t n = 0;
    while (n < rest.size() && is_term_char(rest[n])) ++n;
    std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    while (!rest.empty() && !is_term_char(rest.front())) rest.remove_prefix(1);
    if (piece.size() <= 2 || STOPWORDS.contains(piece) || seen.contains(piece)) continue;
    seen.emplace(piece);
    terms.emplace_back(piece);
  }
  return terms;
}

std::string detail::recent_changelog(std::string_view changelog) {
  static const Regex section_start(R"((?m)^(?=##\s))");
  // The pieces Regex::split would give, up to the last one kept: past it the text is not read,
  // bar the first search's check of the whole of it as UTF-8.
  std::string joined;
  std::size_t kept = 0;
  std::size_t begin = 0;  // of the piece
  std::size_t from = 0;   // of the next search
  while (kept < RECENT_CHANGELOG_SECTIONS) {
    const std::optional<Match> next = section_start.search(changelog, from, from > 0);
    const std::size_t end = next ? next->start() : changelog.size();
    const std::string_view section = changelog.substr(begin, end - begin);
    if (!text::strip(section).empty()) {
      if (kept++ > 0) joined += '\n';
      joined += section;
    }
    if (!next) break;
    begin = end;
    from = end + 1;  // one byte on from the empty match, as split goes on
  }
  return text::lower(joined);
}

std::vector<bool> matches_changelog_each(const std::vector<std::string>& diagnoses,
                                         std::string_view changelog) {
  std::vector<bool> matched(diagnoses.size(), false);
  std::vector<std::vector<std::string>> terms_of;
  terms_of.reserve(diagnoses.size());
  // Reduced only when a title has terms, and after the titles before it, as one call per title
  // would: which of the two fails first to decode stays the same.
  std::optional<std::string> recent;
  for (const std::string& diagnosis : diagnoses) {
    terms_of.push_back(distinctive_terms(diagnosis));
    if (!terms_of.back().empty() && !recent) recent = detail::recent_changelog(changelog);
  }
  if (!recent) return matched;

  std::vector<std::string_view> all_terms;
  for (const auto& terms : terms_of) all_terms.insert(all_terms.end(), terms.begin(), terms.end());
  const std::vector<bool> occurs = TermSet(all_terms).occurring_in(*recent);
  std::size_t next = 0;
  for (std::size_t i = 0; i < diagnoses.size(); ++i) {
    const std::size_t count = terms_of[i].size();
    if (count == 0) continue;
    const auto first = occurs.begin() + static_cast<std::ptrdiff_t>(next);
    const std::size_t hits = std::count(first, first + static_cast<std::ptrdiff_t>(count), true);
    matched[i] = enough_hits(hits, count);
    next += count;
  }
  return matched;
}

bool matches_changelog(std::string_view diagnosis, std::string_view changelog) {
  return matches_changelog_each({std::string(diagnosis)}, changelog).front();
}

Value P0Followup::to_value() const {
  Value v = Value::object();
  v["title"] = title;
  v["implemented"] = implemented;
  v["times_flagged"] = times_flagged;
  v["escalate"] = escalate;
  return v;
}

std::vector<std::pair<std::string, std::string>> detail::report_p0_slugs(const Value& rep) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!rep.is_object()) return pairs;
  auto diagnoses = rep.find("diagnoses");
  if (diagnoses == rep.end() || !diagnoses->is_array()) return pairs;
  auto priorities = rep.find("priorities");
  bool have_priorities = priorities != rep.end() && priorities->is_object();
  std::optional<ObjectIndex> priority_of;  // built for the first text entry

  for (const Value& entry : *diagnoses) {
    if (entry.is_object()) {
      auto priority = entry.find("priority");
      if (text::upper(priority == entry.end() ? "" : to_text(*priority)) != "P0") continue;
      auto slug_value = entry.find("slug");
      std::string slug(text::strip(slug_value == entry.end() ? "" : to_text(*slug_value)));
      if (slug.empty()) continue;
      auto title_value = entry.find("title");
      std::string title(text::strip(title_value == entry.end() ? slug : to_text(*title_value)));
      if (title.empty()) title = slug;
      pairs.emplace_back(std::move(slug), std::move(title));
    } else if (entry.is_string() && have_priorities) {
      const std::string& text = entry.get_ref<const std::string&>();
      if (!priority_of) priority_of.emplace(*priorities);
      const Value* priority = priority_of->find(text);
      if (priority != nullptr && *priority == "P0") pairs.emplace_back(text, text);
    }
  }
  return pairs;
}

Value check_p0_implementation(const std::vector<Value>& prior_reports, std::string_view changelog) {
  std::vector<std::string> order;
  std::map<std::string, P0Followup> followups;
  for (const Value& rep : prior_reports) {
    for (auto& [slug, title] : detail::report_p0_slugs(rep)) {
      auto [it, fresh] = followups.try_emplace(slug);
      if (fresh) {
        order.push_back(slug);
        it->second.title = title;  // newest report first, so its title wins
      }
      ++it->second.times_flagged;
    }
  }
  std::vector<std::string> titles;
  titles.reserve(order.size());
  for (const std::string& slug : order) titles.push_back(followups.at(slug).title);
  const std::vector<bool> implemented = matches_changelog_each(titles, changelog);
  Value out = Value::object();
  ObjectWriter writer(out);
  for (std::size_t i = 0; i < order.size(); ++i) {
    P0Followup& f = followups.at(order[i]);
    f.implemented = implemented[i];
    f.escalate = !f.implemented && f.times_flagged >= 3;
    writer.set(order[i], f.to_value());
  }
  return out;
}

}  // namespace veltrane::scanner
