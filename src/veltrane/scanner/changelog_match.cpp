#include "veltrane/scanner/changelog_match.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {

namespace {

const std::set<std::string, std::less<>> STOPWORDS = {
    "above", "after",  "all",   "always", "and",     "any",   "are",   "because", "before",
    "below", "but",    "can",   "could",  "diag",    "did",   "does",  "down",    "drop",
    "drops", "each",   "every", "few",    "fire",    "fires", "for",   "from",    "get",
    "had",   "has",    "have",  "here",   "how",     "into",  "its",   "last",    "leak",
    "leaks", "least",  "less",  "many",   "may",     "more",  "most",  "much",    "never",
    "new",   "next",   "not",   "now",    "off",     "old",   "one",   "our",     "out",
    "over",  "past",   "per",   "set",    "should",  "some",  "still", "than",    "that",
    "the",   "their",  "them",  "then",   "there",   "they",  "this",  "three",   "two",
    "under", "use",    "used",  "uses",   "very",    "via",   "was",   "were",    "what",
    "when",  "which",  "who",   "why",    "will",    "with",  "would", "write",   "writes",
};

constexpr std::size_t RECENT_CHANGELOG_SECTIONS = 6;
constexpr double MATCH_THRESHOLD = 0.6;

// Simple lower-case mappings beyond ASCII, as runs: every `stride`-th code point from `first`
// to `last` maps to itself plus `delta`.
struct LowerRun {
  char32_t first;
  char32_t last;
  int delta;
  int stride;
};
constexpr LowerRun LOWER_RUNS[] = {
    {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1}, {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1}, {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2}, {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1},
};

char32_t lower_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(LOWER_RUNS)) return cp;
  const LowerRun& run = *std::prev(it);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int>(cp) + run.delta);
}

bool is_term_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'; }

}  // namespace

std::string detail::lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t cp = text::decode_at(s, i, &len);
    if (cp == 0x130) {
      out += "i\xcc\x87";  // the one mapping to two code points: i and a combining dot above
    } else if (char32_t lc = lower_char(cp); lc != cp) {
      text::append_utf8(out, lc);
    } else {
      out.append(s.substr(i, len));  // keeps undecodable bytes as they were
    }
    i += len;
  }
  return out;
}

std::string strip_diag_prefix(std::string_view diagnosis) {
  static const Regex label(R"(^\s*DIAG-\d+\s*[:\-]?\s*)", Regex::kIgnoreCase);
  auto m = label.match(diagnosis);
  if (!m) return std::string(diagnosis);
  return std::string(diagnosis.substr(m->end()));
}

std::vector<std::string> distinctive_terms(std::string_view diagnosis) {
  std::string lowered = detail::lower(strip_diag_prefix(diagnosis));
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
  return lower(text::join(kept, "\n"));
}

bool matches_changelog(std::string_view diagnosis, std::string_view changelog) {
  std::vector<std::string> terms = distinctive_terms(diagnosis);
  if (terms.empty()) return false;
  std::string recent = detail::recent_changelog(changelog);
  std::size_t hits = std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
    return recent.find(term) != std::string::npos;
  });
  return static_cast<double>(hits) / static_cast<double>(terms.size()) >= MATCH_THRESHOLD;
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
      if (text::ascii_upper(priority == entry.end() ? "" : to_text(*priority)) != "P0") continue;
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
  Value out = Value::object();
  for (const std::string& slug : order) {
    P0Followup& f = followups.at(slug);
    f.implemented = matches_changelog(f.title, changelog);
    f.escalate = !f.implemented && f.times_flagged >= 3;
    out[slug] = f.to_value();
  }
  return out;
}

}  // namespace veltrane::scanner
