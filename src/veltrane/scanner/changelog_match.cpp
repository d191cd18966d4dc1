#include "veltrane/scanner/changelog_match.h"

#include <algorithm>
#include <map>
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

// `recent` is the text recent_changelog gives; `terms` is not empty.
bool enough_terms_in(const std::vector<std::string>& terms, std::string_view recent) {
  std::size_t hits = std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
    return recent.find(term) != std::string_view::npos;
  });
  return static_cast<double>(hits) / static_cast<double>(terms.size()) >= MATCH_THRESHOLD;
}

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
  std::vector<std::string> kept;
  for (std::string& section : section_start.split(changelog)) {
    if (text::strip(section).empty()) continue;
    kept.push_back(std::move(section));
    if (kept.size() == RECENT_CHANGELOG_SECTIONS) break;
  }
  return text::lower(text::join(kept, "\n"));
}

bool matches_changelog(std::string_view diagnosis, std::string_view changelog) {
  std::vector<std::string> terms = distinctive_terms(diagnosis);
  if (terms.empty()) return false;
  return enough_terms_in(terms, detail::recent_changelog(changelog));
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
      auto priority = priorities->find(text);
      if (priority != priorities->end() && *priority == "P0") pairs.emplace_back(text, text);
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
  // The changelog is reduced once, when the first title with terms needs it.
  std::optional<std::string> recent;
  Value out = Value::object();
  for (const std::string& slug : order) {
    P0Followup& f = followups.at(slug);
    const std::vector<std::string> terms = distinctive_terms(f.title);
    if (!terms.empty()) {
      if (!recent) recent = detail::recent_changelog(changelog);
      f.implemented = enough_terms_in(terms, *recent);
    }
    f.escalate = !f.implemented && f.times_flagged >= 3;
    out[slug] = f.to_value();
  }
  return out;
}

}  // namespace veltrane::scanner
