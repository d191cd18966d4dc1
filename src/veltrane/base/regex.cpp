#include "veltrane/base/regex.h"

#include <pcre2.h>

#include <mutex>
#include <new>
#include <utility>

#include "veltrane/base/error.h"
#include "veltrane/base/text.h"

namespace veltrane {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// The system's white-space set (text::is_space) as class items, and its complement over every
// code point; PCRE2's own \s lacks U+001C-U+001F.
constexpr std::string_view kSpaceItems =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x1f\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}"
    "\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view kNonSpaceItems =
    "\\x00-\\x08\\x0e-\\x1b\\x21-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{10ffff}";

// Replaces \s and \S with explicit classes. Inside a class the items are spliced in, since a
// negated class cannot nest; escaped backslashes, \Q...\E quoting and POSIX names such as
// [:alpha:] are copied untouched.
std::string rewrite_space_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char d = p[i + 1];
      if (d == 's' || d == 'S') {
        if (in_class) {
          out += d == 's' ? kSpaceItems : kNonSpaceItems;
        } else {
          out += d == 's' ? "[" : "[^";
          out += kSpaceItems;
          out += ']';
        }
        i += 2;
        continue;
      }
      if (d == 'Q') {
        const std::size_t close = p.find("\\E", i + 2);
        const std::size_t stop = close == kNpos ? n : close + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      out += c;
      out += d;
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];  // a leading ']' is a literal
      continue;
    }
    if (in_class && c == '[' && i + 1 < n &&
        (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      const char kind = p[i + 1];
      const std::size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close != kNpos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// Per thread, so that a const Regex can be shared: a JIT stack larger than PCRE2's 32 KiB
// default (deep backtracking on long lines), handed over through a match context.
struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context != nullptr && jit_stack != nullptr) {
      pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~MatchResources() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  MatchResources(const MatchResources&) = delete;
  MatchResources& operator=(const MatchResources&) = delete;
};

pcre2_match_context* match_context() {
  thread_local MatchResources resources;
  return resources.context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t next_char(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && is_continuation(text[i])) ++i;
  return i;
}

void check_text(std::string_view text, bool trusted) {
  if (!trusted && !text::is_valid_utf8(text)) {
    throw ValueError("regular expression subject is not valid UTF-8");
  }
}

}  // namespace

// --- Match ---

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (index >= spans_.size() || spans_[index].first == kNpos) return std::nullopt;
  return subject_.substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

std::string Match::str(std::size_t index) const {
  const auto g = group(index);
  return g ? std::string(*g) : std::string();
}

std::size_t Match::start(std::size_t index) const {
  return index < spans_.size() ? spans_[index].first : kNpos;
}

std::size_t Match::end(std::size_t index) const {
  return index < spans_.size() ? spans_[index].second : kNpos;
}

// --- Regex ---

struct Regex::Impl {
  std::string pattern;  // as written, for error messages
  std::string source;   // after the \s rewrite
  std::uint32_t options = 0;
  std::uint32_t captures = 0;
  pcre2_code* code = nullptr;
  // Variants anchored at the start (match) and at both ends (full_match), compiled on first use
  // so that they get JIT code too; PCRE2 runs match-time anchoring only in its interpreter.
  mutable pcre2_code* anchored = nullptr;
  mutable pcre2_code* whole = nullptr;
  mutable std::once_flag anchored_once;
  mutable std::once_flag whole_once;

  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
    pcre2_code_free(whole);
  }

  pcre2_code* compile(std::uint32_t extra) const {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc == nullptr) throw std::bad_alloc();
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                         options | extra, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (compiled == nullptr) {
      throw ValueError(error_text(err) + " in regular expression '" + pattern + "'");
    }
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
    return compiled;
  }

  const pcre2_code* anchored_code() const {
    std::call_once(anchored_once, [this] { anchored = compile(PCRE2_ANCHORED); });
    return anchored;
  }

  const pcre2_code* whole_code() const {
    std::call_once(whole_once, [this] { whole = compile(PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
    return whole;
  }

  MatchData match_data() const {
    MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  [[noreturn]] static void fail(int rc) {
    const std::string message = "regular expression match failed: " + error_text(rc);
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
      throw MatchLimitError(message);
    }
    throw ValueError(message);
  }

  // One attempt at `pos`; fills `out` and returns true on a match. The text is valid UTF-8 and
  // `pos` lies on a character boundary.
  bool run(const pcre2_code* with, std::string_view text, std::size_t pos, std::uint32_t extra,
           pcre2_match_data* md, Match& out) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
    const std::uint32_t opts = PCRE2_NO_UTF_CHECK | extra;
    int rc = pcre2_match(with, subject, text.size(), pos, opts, md, match_context());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(with, subject, text.size(), pos, opts | PCRE2_NO_JIT, md, match_context());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) fail(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.subject_ = text;
    out.spans_.assign(captures + 1, {kNpos, kNpos});
    for (std::size_t i = 0; i <= captures && static_cast<int>(i) < rc; ++i) {
      if (ov[2 * i] != PCRE2_UNSET) out.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return true;
  }

  // Python's iteration over successive matches: after an empty match, first try a non-empty
  // match at the same place, else move on one character.
  template <class OnMatch>
  void each_match(std::string_view text, OnMatch&& on_match) const {
    MatchData md = match_data();
    Match m;
    std::size_t pos = 0;
    bool after_empty = false;
    while (true) {
      if (after_empty) {
        after_empty = false;
        if (!run(anchored_code(), text, pos, PCRE2_NOTEMPTY_ATSTART, md.get(), m)) {
          if (pos >= text.size()) return;
          pos = next_char(text, pos);
          continue;
        }
      } else if (!run(code, text, pos, 0, md.get(), m)) {
        return;
      }
      on_match(m);
      after_empty = m.start() == m.end();
      pos = m.end();
    }
  }
};

Regex::Regex(std::string_view pattern, std::uint32_t flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = pattern;
  impl_->source = rewrite_space_classes(pattern);
  // ALT_CIRCUMFLEX: in multi-line mode "^" also matches after a final newline, as in Python.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  impl_->options = options;
  impl_->code = impl_->compile(0);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const { return impl_->captures; }

std::optional<Match> Regex::search(std::string_view text, std::size_t pos, bool trusted) const {
  check_text(text, trusted);
  if (pos > text.size()) pos = text.size();
  if (pos < text.size() && is_continuation(text[pos])) {
    throw ValueError("regular expression search offset is inside a character");
  }
  // One reusable ovector per thread for patterns of ordinary size: searches on many short
  // lines would otherwise spend much of their time allocating it.
  constexpr std::uint32_t kPairs = 32;
  struct Data {
    pcre2_match_data* md = pcre2_match_data_create(kPairs, nullptr);
    ~Data() { pcre2_match_data_free(md); }
  };
  thread_local Data data;
  Match m;
  if (data.md != nullptr && impl_->captures < kPairs) {
    if (!impl_->run(impl_->code, text, pos, 0, data.md, m)) return std::nullopt;
    return m;
  }
  MatchData md = impl_->match_data();
  if (!impl_->run(impl_->code, text, pos, 0, md.get(), m)) return std::nullopt;
  return m;
}

bool Regex::contains(std::string_view text, std::size_t pos, bool trusted) const {
  check_text(text, trusted);
  if (pos > text.size()) pos = text.size();
  if (pos < text.size() && is_continuation(text[pos])) {
    throw ValueError("regular expression search offset is inside a character");
  }
  // Only whether there is a match: one reusable ovector pair per thread, and no Match.
  struct Data {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(md); }
  };
  thread_local Data data;
  if (data.md == nullptr) throw std::bad_alloc();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
  int rc = pcre2_match(impl_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, data.md,
                       match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(impl_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                     data.md, match_context());
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) Impl::fail(rc);
  return true;  // 0 only says that the groups did not fit the ovector
}

std::optional<Match> Regex::match(std::string_view text, bool trusted) const {
  check_text(text, trusted);
  MatchData md = impl_->match_data();
  Match m;
  if (!impl_->run(impl_->anchored_code(), text, 0, 0, md.get(), m)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::full_match(std::string_view text, bool trusted) const {
  check_text(text, trusted);
  MatchData md = impl_->match_data();
  Match m;
  if (!impl_->run(impl_->whole_code(), text, 0, 0, md.get(), m)) return std::nullopt;
  return m;
}

std::vector<Match> Regex::find_all(std::string_view text, bool trusted) const {
  check_text(text, trusted);
  std::vector<Match> matches;
  impl_->each_match(text, [&](const Match& m) { matches.push_back(m); });
  return matches;
}

std::vector<std::string> Regex::split(std::string_view text, bool trusted) const {
  check_text(text, trusted);
  std::vector<std::string> pieces;
  std::size_t last = 0;
  impl_->each_match(text, [&](const Match& m) {
    pieces.emplace_back(text.substr(last, m.start() - last));
    for (std::size_t g = 1; g <= m.group_count(); ++g) pieces.push_back(m.str(g));
    last = m.end();
  });
  pieces.emplace_back(text.substr(last));
  return pieces;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement,
                               bool trusted) const {
  check_text(text, trusted);
  std::string out;
  std::size_t last = 0;
  impl_->each_match(text, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    out.append(replacement);
    last = m.end();
  });
  out.append(text.substr(last));
  return out;
}

}  // namespace veltrane
