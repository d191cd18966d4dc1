/*
 * Tests for Regex and its Match results: compiling with inline or constructor flags, then search,
 * match, full_match, find_all, split, replace_all and contains. Offsets and spans are byte
 * positions in UTF-8 text. Empty matches and empty-pattern splits step over whole code points,
 * never single bytes. \s and \S are expected to follow the same white-space set as text::is_space,
 * including inside bracket classes. Bad patterns, invalid UTF-8 input and runaway matching all
 * throw ValueError. One compiled Regex is shared by several threads at once.
 */
#include "veltrane/base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"

namespace veltrane {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
using Strings = std::vector<std::string>;
// The value start and end return for a group that took no part in the match.
constexpr std::size_t kNpos = std::string::npos;

// Collects the [start, end) byte offsets of one group from each match, so a whole find_all result
// compares in a single EXPECT_EQ.
Spans spans_of(const std::vector<Match>& matches, std::size_t group = 0) {
  Spans out;
  for (const auto& m : matches) out.emplace_back(m.start(group), m.end(group));
  return out;
}

struct SearchCase {
  const char* pattern;
  std::uint32_t flags;
  std::string text;
  std::optional<std::string> found;  // group 0, nullopt when nothing matches
};

// Expected results are those of Python's re.search on the same pattern and text.
const SearchCase kSearchCases[] = {
    {"(?i)error", Regex::kNone, "an ERROR here", "ERROR"},
    {"error", Regex::kIgnoreCase, "Error", "Error"},
    {"error", Regex::kNone, "Error", std::nullopt},
    {"(?i)\xC3\xA9+", Regex::kNone, "x\xC3\x89\xC3\xA9y", "\xC3\x89\xC3\xA9"},
    {"(?m)^##", Regex::kNone, "a\n## b", "##"},
    {"^##", Regex::kMultiline, "a\n## b", "##"},
    {"^##", Regex::kNone, "a\n## b", std::nullopt},
    {"a.*?b", Regex::kNone, "aXbYb", "aXb"},
    {"a.*b", Regex::kNone, "aXbYb", "aXbYb"},
    {"\\w+(?=!)", Regex::kNone, "hi there!", "there"},
    {"(?<!x)y", Regex::kNone, "xyay", "y"},
    // "$" matches at the end and before a final newline only; "." stops at a newline.
    {"a$", Regex::kNone, "a\n", "a"},
    {"a$", Regex::kNone, "a\nb", std::nullopt},
    {"a$", Regex::kMultiline, "a\nb", "a"},
    {"a.b", Regex::kNone, "a\nb", std::nullopt},
    {"a.b", Regex::kDotAll, "a\nb", "a\nb"},
    {"^.$", Regex::kNone, "\xE2\x82\xAC", "\xE2\x82\xAC"},
    // \d takes any Unicode decimal digit.
    {"\\d+", Regex::kNone, "x\xD9\xA1\xD9\xA2\xD9\xA3 y", "\xD9\xA1\xD9\xA2\xD9\xA3"},
    {"\\d{4}-\\d{2}", Regex::kNone, "on 2024-01", "2024-01"},
    // \s is exactly the system's white-space set, also inside classes and negated.
    {"\\s", Regex::kNone, "a\xE3\x80\x80" "b", "\xE3\x80\x80"},
    {"\\s", Regex::kNone, "a\x1C" "b", "\x1C"},
    {"\\s", Regex::kNone, "a\x1F" "b", "\x1F"},
    {"\\s", Regex::kNone, "a\xC2\x85" "b", "\xC2\x85"},
    {"\\s", Regex::kNone, "a\xEF\xBB\xBF" "b\xE1\xA0\x8E" "c\xE2\x80\x8B", std::nullopt},
    {"\\S+", Regex::kNone, "\x1C\xE3\x80\x80" "ab\xEF\xBB\xBF" "c d", "ab\xEF\xBB\xBF" "c"},
    {"[^\\S\\n]+", Regex::kNone, "a \t\nb", " \t"},
    {"[\\s,]+", Regex::kNone, "a, \xE3\x80\x80" "b", ", \xE3\x80\x80"},
    {"[\\S]+", Regex::kNone, "\xE3\x80\x80" "a\xF0\x9F\x98\x80 ", "a\xF0\x9F\x98\x80"},
    {"(?i)[^\\S]", Regex::kNone, "Ab\x1D", "\x1D"},
    {"[]\\s]+", Regex::kNone, "a] \x1C" "b", "] \x1C"},
    {"[[:digit:]\\s]+", Regex::kNone, "x1 2\x1C" "3y", "1 2\x1C" "3"},
    // An escaped backslash before "s" and quoted text are not white space.
    {"\\\\s", Regex::kNone, "a s\\sb", "\\s"},
    {"\\Q\\s\\E", Regex::kNone, "a s\\sb", "\\s"},
    {"[\\\\s]+", Regex::kNone, "a \\s", "\\s"},
    // Patterns the system's rules use.
    {"(?<=\\])\\s+(ERROR|INFO):", Regex::kNone, "[x]  ERROR: y", "  ERROR:"},
    {"^\\s*DIAG-\\d+\\s*[:\\-]?\\s*", Regex::kIgnoreCase, "  diag-12 - Title", "  diag-12 - "},
    {"(?i)cycle complete\\.\\s*next scheduled", Regex::kNone, "Cycle complete.\tNext scheduled",
     "Cycle complete.\tNext scheduled"},
};

// search and contains are checked together, and contains must agree with whether search found
// anything. An option written inline, such as (?i) or (?m), must act the same as the matching
// constructor flag.
TEST(Regex, SearchFollowsPythonSemantics) {
  for (const auto& c : kSearchCases) {
    // The trace attaches pattern and text to every failure. ASSERT_EQ returns from the whole test,
    // so the failing case must be named.
    SCOPED_TRACE(std::string(c.pattern) + " on " + testing::PrintToString(c.text));
    const Regex re(c.pattern, c.flags);
    const auto m = re.search(c.text);
    ASSERT_EQ(m.has_value(), c.found.has_value());
    if (m) {
      EXPECT_EQ(m->str(), *c.found);
    }
    EXPECT_EQ(re.contains(c.text), c.found.has_value());
  }
}

// In (a)|(b) only one alternative can match, so the other group is unset. For that group, group
// gives nullopt, str gives an empty string, and start and end give npos. A group number past
// group_count also gives nullopt rather than throwing.
TEST(Regex, GroupsMayBeUnset) {
  const Regex either("(a)|(b)");
  EXPECT_EQ(either.group_count(), 2u);
  const std::string text = "xb";
  const auto m = either.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 2u);
  EXPECT_EQ(m->group(0), "b");
  EXPECT_EQ(m->group(1), std::nullopt);
  EXPECT_EQ(m->str(1), "");
  EXPECT_EQ(m->start(1), kNpos);
  EXPECT_EQ(m->end(1), kNpos);
  EXPECT_EQ(m->group(2), "b");
  EXPECT_EQ(m->start(2), 1u);
  EXPECT_EQ(m->end(2), 2u);
  EXPECT_EQ(m->group(3), std::nullopt);  // beyond the pattern's groups

  // The line fits only the second alternative, so group 1 stays unset and the count is in group 2.
  const Regex count("(?i)consecutive failures?\\s+#(\\d+)|(\\d+)\\s+consecutive failures?");
  const std::string line = "target: 3 Consecutive failures";
  const auto c = count.search(line);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->group(1), std::nullopt);
  EXPECT_EQ(c->group(2), "3");

  // The brackets around the version are optional. [^\]\n]+ stops before the closing bracket, so
  // group 1 is 1.2.0 without brackets.
  const Regex dated("^##\\s*\\[?([^\\]\\n]+)\\]?\\s*-\\s*(\\d{4}-\\d{2}-\\d{2})");
  const std::string heading = "## [1.2.0] - 2024-01-05";
  const auto d = dated.search(heading);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->str(1), "1.2.0");
  EXPECT_EQ(d->str(2), "2024-01-05");
}

// match anchors only at the start, while full_match must also reach the last byte. For a|ab on ab,
// match takes the first alternative that works, a, while full_match backtracks into ab. The \d+
// case shows that full_match, unlike $, does not allow a trailing newline.
TEST(Regex, MatchAnchorsAtStartAndFullMatchAtBothEnds) {
  struct Case {
    const char* pattern;
    std::string text;
    std::optional<std::string> match, full;
  };
  const Case cases[] = {
      {"a|ab", "ab", "a", "ab"},
      {"a|ab", "xab", std::nullopt, std::nullopt},
      {"\\d+", "123\n", "123", std::nullopt},
      {"\\d+", "123", "123", "123"},
      {"", "", "", ""},
      {"(feat|fix)(\\([^)]*\\))?(!)?:\\s+.+", "fix(x)!: y", "fix(x)!: y", "fix(x)!: y"},
      {"(feat|fix):\\s+.+", "feature: y", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    const Regex re(c.pattern);
    const auto m = re.match(c.text);
    const auto f = re.full_match(c.text);
    ASSERT_EQ(m.has_value(), c.match.has_value());
    ASSERT_EQ(f.has_value(), c.full.has_value());
    if (m) {
      EXPECT_EQ(m->str(), *c.match);
    }
    if (f) {
      EXPECT_EQ(f->str(), *c.full);
    }
  }
  // Ignore-case matching still returns the subject's own text, so group 1 is the upper-case FIX.
  const Regex conventional("^(feat|fix)(\\([^)]*\\))?(!)?:\\s+.+", Regex::kIgnoreCase);
  const std::string subject = "FIX(Core)!: y";
  const auto m = conventional.match(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "FIX");
  EXPECT_EQ(m->str(2), "(Core)");
  EXPECT_EQ(m->str(3), "!");
}

TEST(Regex, SearchFromAnOffset) {
  // Byte offsets: b at 0, a at 1, the three-byte euro sign at 2 to 4, and a at 5. Starting at 2
  // therefore finds the a at 5. ^ and lookbehind still see the text before the start offset. An
  // offset past the end acts as the end, where the empty pattern matches.
  const std::string text = "ba\xE2\x82\xAC" "a";
  EXPECT_EQ(Regex("a").search(text, 1)->start(), 1u);
  EXPECT_EQ(Regex("a").search(text, 2)->start(), 5u);
  EXPECT_FALSE(Regex("^a").search(text, 1));  // "^" is still the start of the text
  EXPECT_EQ(Regex("(?<=b)a").search(text, 1)->start(), 1u);
  EXPECT_EQ(Regex("").search(text, 99)->start(), text.size());
  EXPECT_THROW(Regex("a").search(text, 3), ValueError);  // inside the euro sign
}

// After an empty match the scan moves one code point on, and a non-empty match may still start at
// that same spot. So x* on axb gives (0,0), (1,2) for the x, then (2,2) and (3,3). The empty
// pattern on a, euro sign, b matches at 0, 1, 4 and 5, skipping the bytes inside the euro sign.
TEST(Regex, FindAllStepsOverEmptyMatchesOneCharacter) {
  struct Case {
    const char* pattern;
    std::string text;
    Spans spans;  // byte offsets
  };
  const Case cases[] = {
      {"x*", "axb", {{0, 0}, {1, 2}, {2, 2}, {3, 3}}},
      {"x*", "", {{0, 0}}},
      {"\\b", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"(?m)^", "a\n", {{0, 0}, {2, 2}}},
      {"$", "a\n", {{1, 1}, {2, 2}}},
      {"", "a\xE2\x82\xAC" "b", {{0, 0}, {1, 1}, {4, 4}, {5, 5}}},
      {"\\s", "a\xE3\x80\x80" "b\xEF\xBB\xBF" "c\x1C" "d\xE1\xA0\x8E" "e\xC2\x85",
       {{1, 4}, {9, 10}, {15, 17}}},
      {"ab|a", "aabab", {{0, 1}, {1, 3}, {3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + testing::PrintToString(c.text));
    EXPECT_EQ(spans_of(Regex(c.pattern).find_all(c.text)), c.spans);
  }

  // With multiline, ^ matches after each newline. \s+ may cross a newline, so the second entry
  // yields DIAG-2 y. Four hashes, or an indented heading, do not match.
  const Regex diag("^###\\s+(DIAG-\\d+[^\\n]*)", Regex::kMultiline);
  const std::string report = "### DIAG-1: x\n###\nDIAG-2 y\n#### DIAG-3\n ### DIAG-4\n";
  Strings titles;
  for (const auto& m : diag.find_all(report)) titles.push_back(m.str(1));
  EXPECT_EQ(titles, (Strings{"DIAG-1: x", "DIAG-2 y"}));
}

// Captured groups go into the result after each piece, and unset groups become empty strings. So
// (a)|(b) on 1a2b3 gives 1, a, empty, 2, empty, b, 3. An empty match at the start or end adds an
// empty first or last piece. A zero-width lookahead split keeps each heading at the start of its
// own piece, and a heading whose next character is outside the space set is not a split point.
TEST(Regex, SplitLikePythonReSplit) {
  struct Case {
    const char* pattern;
    std::string text;
    Strings pieces;
  };
  const Case cases[] = {
      {"(?m)^(?=##\\s)", "a\n## b\n## c", {"a\n", "## b\n", "## c"}},
      {"(?m)^(?=##\\s)", "## a\n## b", {"", "## a\n", "## b"}},
      {"(?m)^(?=##\\s)", "## a\n##\tb\n###c\n##\xE3\x80\x80" "d\n##\xEF\xBB\xBF" "e",
       {"", "## a\n", "##\tb\n###c\n", "##\xE3\x80\x80" "d\n##\xEF\xBB\xBF" "e"}},
      {"(?m)^(?=##\\s)", "no headings", {"no headings"}},
      {"x*", "axbc", {"", "a", "", "b", "c", ""}},
      {"x*", "", {"", ""}},
      {",", "", {""}},
      {",", "a,,b,", {"a", "", "b", ""}},
      {"", "a\xE2\x82\xAC" "b", {"", "a", "\xE2\x82\xAC", "b", ""}},
      {"(a)|(b)", "1a2b3", {"1", "a", "", "2", "", "b", "3"}},
      {"\\s+", "a\xE3\x80\x80" "b\x1C" "c\xEF\xBB\xBF" "d\xE1\xA0\x8E" "e f",
       {"a", "b", "c\xEF\xBB\xBF" "d\xE1\xA0\x8E" "e", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + testing::PrintToString(c.text));
    EXPECT_EQ(Regex(c.pattern).split(c.text), c.pieces);
  }
}

// The replacement is inserted as written, so \1 and $1 stay literal text. Empty matches insert it
// between code points and at both ends. x* on abxd gives -a-b--d-: the x is replaced once, and the
// empty match just after it adds a second dash before d.
TEST(Regex, ReplaceAllIsLiteral) {
  struct Case {
    const char* pattern;
    std::string text, replacement, out;
  };
  const Case cases[] = {
      {"x*", "abxd", "-", "-a-b--d-"},
      {"x*", "", "-", "-"},
      {"", "a\xE2\x82\xAC", "-", "-a-\xE2\x82\xAC-"},
      {"\\s+", "a \t\xE3\x80\x80" "b\x1F\x1D" "c", " ", "a b c"},
      {"(\\d+)", "v12 v3", "\\1$1", "v\\1$1 v\\1$1"},
      {"z", "abc", "-", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + testing::PrintToString(c.text));
    EXPECT_EQ(Regex(c.pattern).replace_all(c.text, c.replacement), c.out);
  }
}

// A compile error's message names the problem and quotes the pattern.
TEST(Regex, ErrorsAreValueErrors) {
  try {
    Regex("(a");
    // ADD_FAILURE records the failure but lets the test go on to the other checks.
    ADD_FAILURE() << "compiled";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "missing closing parenthesis in regular expression '(a'");
  }
  EXPECT_THROW(Regex("[a"), ValueError);
  EXPECT_THROW(Regex("a**"), ValueError);

  // Untrusted text is checked before matching; every operation refuses invalid UTF-8.
  const Regex re("a");
  const std::string bad = "a\xFF";
  EXPECT_THROW(re.search(bad), ValueError);
  EXPECT_THROW(re.match(bad), ValueError);
  EXPECT_THROW(re.full_match(bad), ValueError);
  EXPECT_THROW(re.find_all(bad), ValueError);
  EXPECT_THROW(re.split(bad), ValueError);
  EXPECT_THROW(re.replace_all(bad, "b"), ValueError);
  // contains goes through the same UTF-8 check as the other operations and throws rather than
  // answering false.
  EXPECT_THROW(re.contains("\xED\xA0\x80"), ValueError);

  // Exponential backtracking stops at PCRE2's limit with an error instead of running on.
  EXPECT_THROW(Regex("(a+)+$").search(std::string(40, 'a') + "b"), ValueError);
}

// 200000-byte inputs for lazy scans that fail, repeated groups running to the end, and
// alternations found only after the long prefix. Each must give the plain result and never throw.
TEST(Regex, LongLines) {
  const std::string line = std::string(200000, 'a');
  EXPECT_FALSE(Regex(".*?b").search(line));
  EXPECT_EQ(Regex("(a|b)*$").search(line)->end(), line.size());
  EXPECT_EQ(Regex("(?:a|b)*").full_match(line)->end(), line.size());
  EXPECT_EQ(Regex("a.*?z").search(line + "z")->end(), line.size() + 1);
  const Regex cycle(
      "(?i)consecutive failures?\\s+(?:#\\d+|--|\\d+\\s+consecutive)|consecutive failure\\s+#|"
      "cycle (?:failed|aborted|crashed)");
  const std::string failed = line + " Cycle Failed";
  // The prefix is 200000 a's and a space, so Cycle Failed starts at 200001.
  EXPECT_EQ(cycle.search(failed)->start(), line.size() + 1);
  // The space, the 0x1C byte and the next space form one \s+ run, leaving two pieces: the a's and
  // b.
  EXPECT_EQ(Regex("\\s+").split(line + " \x1C b").size(), 2u);
  // Each a is a separate non-empty match, so the count equals the line length.
  EXPECT_EQ(Regex("a").find_all(line, /*trusted=*/true).size(), line.size());
}

// The moved-from object is never used again. The moved-to Regex is shared by four threads calling
// find_all at once, and each must see all 500 lines in every one of its 20 rounds.
TEST(Regex, SharedAcrossThreadsAndMovable) {
  Regex moved("(?m)^(\\w+)=(\\d+)$");
  const Regex re = std::move(moved);
  std::string text;
  for (int i = 0; i < 500; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // Each thread writes only its own counts slot, so no lock is needed. The join below makes the
    // totals visible to the checks.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) counts[t] += re.find_all(text).size();
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t c : counts) EXPECT_EQ(c, 500u * 20u);
  // match anchors at the start, so it finds the first line, k0=0, and group 2 is 0.
  EXPECT_EQ(re.match(text)->str(2), "0");
}

}  // namespace
}  // namespace veltrane
