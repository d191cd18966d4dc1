#include "veltrane/scanner/log_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/scanner/lifecycle.h"

namespace veltrane::scanner {
namespace fs = std::filesystem;

namespace {

// Patterns are built on first use rather than at load time so that they never depend on the
// initialisation order of other translation units.
const Regex& log_ts_re() {
  static const Regex re(R"re(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}))re");
  return re;
}
const Regex& log_level_re() {
  static const Regex re(R"re(\]\s+(ERROR|WARNING|CRITICAL|INFO):)re");
  return re;
}
const Regex& bear_re() {
  static const Regex re(
      R"re(Bear Enrichment:.*?raw_bear_count=(\d+).*?effective_bear_count=(\d+))re");
  return re;
}
const Regex& fallback_re() {
  static const Regex re(R"re((?i)gemini fallback|used GEMINI fallback|fell back to gemini)re");
  return re;
}
const Regex& cycle_fail_re() {
  static const Regex re(
      R"re((?i)consecutive failures?\s+(?:#\d+|--|\d+\s+consecutive)|consecutive failure\s+#|unhandled error in main loop|cycle (?:failed|aborted|crashed))re");
  return re;
}
const Regex& cycle_recovery_re() {
  static const Regex re(R"re((?i)consecutive failure counter reset)re");
  return re;
}
const Regex& cycle_fail_num_re() {
  static const Regex re(R"re((?i)consecutive failures?\s+#(\d+)|(\d+)\s+consecutive failures?)re");
  return re;
}
const Regex& main_loop_error_re() {
  static const Regex re(R"re((?i)unhandled error in main loop)re");
  return re;
}
const Regex& main_loop_recovery_re() {
  static const Regex re(R"re((?i)cycle complete\.\s*next scheduled)re");
  return re;
}
const Regex& data_quality_re() {
  static const Regex re(R"re(STAGE 2 DEGRADE:)re");
  return re;
}
const std::vector<Regex>& benign_log_patterns() {
  static const std::vector<Regex> res = [] {
    std::vector<Regex> v;
    v.emplace_back(R"re(BTC_VETO: bear_count=\d+ action=BLOCK \(telemetry-only)re");
    v.emplace_back(R"re(BTC_VETO: bear_count=\d+ long_action=)re");
    v.emplace_back(R"re(BTC_VETO: 3-of-3 BLOCK push notification sent)re");
    v.emplace_back(R"re(PERMISSION_DENIED.*Vivozedir dunning decision is deny)re");
    return v;
  }();
  return res;
}

// First code point of every run of ten Unicode decimal digits (general category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

int digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  const auto* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
  if (it == std::begin(kDigitZeros)) return -1;
  const char32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// Counts of one reading, before they become the record.
struct Tally {
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t criticals = 0;
  std::int64_t fallbacks = 0;
  std::int64_t cycle_failures = 0;
  std::int64_t data_quality = 0;
  std::int64_t cycle_failure_streak = 0;
  std::int64_t main_loop_error_streak = 0;
  std::optional<std::int64_t> bear_raw;
  std::optional<std::int64_t> bear_effective;
  std::int64_t limited_lines = 0;  // lines on which a pattern hit the backtracking limits
};

LogHealthRecord make_record(std::string state, std::string reason, const Tally& t) {
  LogHealthRecord r = Value::object();
  r["system_health"] = std::move(state);
  r["system_health_reason"] = std::move(reason);
  r["bear_count_raw"] = t.bear_raw.value_or(0);
  r["bear_count_effective"] = t.bear_effective.value_or(0);
  r["errors_24h"] = t.errors;
  r["warnings_24h"] = t.warnings;
  r["criticals_24h"] = t.criticals;
  r["llm_fallbacks_24h"] = t.fallbacks;
  r["cycle_failures_24h"] = t.cycle_failures;
  r["cycle_failure_streak"] = t.cycle_failure_streak;
  r["main_loop_error_streak"] = t.main_loop_error_streak;
  r["data_quality"] = t.data_quality;
  r["resilience_engaged"] = t.fallbacks;
  return r;
}

LogHealthRecord classified_record(const Tally& t) {
  auto verdict = classify_system_health({
      .errors = t.errors,
      .warnings = t.warnings,
      .criticals = t.criticals,
      .fallbacks = t.fallbacks,
      .cycle_failures = t.cycle_failures,
      .cycle_failure_streak = t.cycle_failure_streak,
      .main_loop_error_streak = t.main_loop_error_streak,
      .window_hours = LOG_HEALTH_WINDOW_HOURS,
      .data_quality = t.data_quality,
      .resilience_engaged = t.fallbacks,
  });
  return make_record(std::move(verdict.state), std::move(verdict.reason), t);
}

// Bear counts are taken as written; a count too long for an int64 saturates.
void take_bear_counts(const Match& m, Tally& t) {
  const auto value = [](const Match& mm, std::size_t g) {
    return detail::decimal_digits_value(*mm.group(g))
        .value_or(std::numeric_limits<std::int64_t>::max());
  };
  t.bear_raw = value(m, 1);
  t.bear_effective = value(m, 2);
}

void take_failure_number(const Match& m, Tally& t) {
  const std::string_view digits = m.group(1) ? *m.group(1) : *m.group(2);
  if (auto n = detail::decimal_digits_value(digits)) {
    t.cycle_failure_streak = *n;
  } else {
    t.cycle_failure_streak = std::max<std::int64_t>(t.cycle_failure_streak, 1);
  }
}

enum class Level { kNone, kError, kWarning, kCritical, kInfo };

Level level_from_word(std::string_view w) {
  if (w == "ERROR") return Level::kError;
  if (w == "WARNING") return Level::kWarning;
  if (w == "CRITICAL") return Level::kCritical;
  if (w == "INFO") return Level::kInfo;
  return Level::kNone;
}

// What the pattern rules make of one line in the window, given which patterns were found.
struct LineFindings {
  Level level = Level::kNone;
  bool benign = false;
  bool fallback = false;
  bool data_quality = false;
  bool recovery = false;
  std::optional<Match> failure_number;
  bool cycle_fail = false;
  bool main_loop_recovery = false;
  bool main_loop_error = false;
};

void apply_findings(const LineFindings& f, Tally& t) {
  switch (f.level) {
    case Level::kError:
      if (!f.benign) ++t.errors;
      break;
    case Level::kCritical:
      if (!f.benign) ++t.criticals;
      break;
    case Level::kWarning:
      ++t.warnings;
      break;
    default:
      break;
  }
  if (f.fallback) ++t.fallbacks;
  if (f.data_quality) ++t.data_quality;
  if (f.recovery) {
    t.cycle_failure_streak = 0;
  } else if (f.failure_number) {
    take_failure_number(*f.failure_number, t);
  }
  if (f.cycle_fail && !f.recovery) ++t.cycle_failures;
  if (f.main_loop_recovery) {
    t.main_loop_error_streak = 0;
  } else if (f.main_loop_error) {
    ++t.main_loop_error_streak;
  }
}

// The pattern calls of one line. A call that runs into PCRE2's backtracking limits counts as no
// match, and the line is counted among those the reading warns about.
class LinePatterns {
 public:
  explicit LinePatterns(std::string_view line) : line_(line) {}

  bool contains(const Regex& re, std::size_t pos = 0) {
    try {
      return re.contains(line_, pos, true);
    } catch (const MatchLimitError&) {
      limited_ = true;
      return false;
    }
  }

  std::optional<Match> search(const Regex& re, std::size_t pos = 0) {
    try {
      return re.search(line_, pos, true);
    } catch (const MatchLimitError&) {
      limited_ = true;
      return std::nullopt;
    }
  }

  bool benign() {
    for (const Regex& re : benign_log_patterns()) {
      if (contains(re)) return true;
    }
    return false;
  }

  std::string_view line() const { return line_; }
  bool limited() const { return limited_; }

 private:
  std::string_view line_;
  bool limited_ = false;
};

void take_bear_line(LinePatterns& lp, Tally& t) {
  if (auto m = lp.search(bear_re())) take_bear_counts(*m, t);
}

// Every pattern on the line, as the rules state them.
LineFindings find_plain(LinePatterns& lp) {
  LineFindings f;
  if (auto m = lp.search(log_level_re())) f.level = level_from_word(*m->group(1));
  f.benign = lp.benign();
  f.fallback = lp.contains(fallback_re());
  f.data_quality = lp.contains(data_quality_re());
  f.recovery = lp.contains(cycle_recovery_re());
  if (!f.recovery) f.failure_number = lp.search(cycle_fail_num_re());
  f.cycle_fail = lp.contains(cycle_fail_re());
  f.main_loop_recovery = lp.contains(main_loop_recovery_re());
  if (!f.main_loop_recovery) f.main_loop_error = lp.contains(main_loop_error_re());
  return f;
}

// --- The block reader's shortcuts. Each one either proves that a pattern cannot match or hands
// the line to the pattern itself, so the counts are those of find_plain.

std::atomic<int> vector_width_limit{2};

#if defined(__x86_64__)
bool use_avx512() {
  static const bool cpu = __builtin_cpu_supports("avx512bw");
  return cpu && vector_width_limit.load(std::memory_order_relaxed) >= 2;
}
bool use_avx2() {
  static const bool cpu = __builtin_cpu_supports("avx2");
  return cpu && vector_width_limit.load(std::memory_order_relaxed) >= 1;
}
#endif

// A literal that every match of a pattern must contain, searched for in whole blocks: candidate
// places come from comparing two of its bytes at 32 (or 16) places at a time, and each candidate
// is then compared in full. Caseless literals fold ASCII letters only; a line that may match
// through a non-ASCII case variant is handed to the patterns (see needs_patterns).
class Literal {
 public:
  Literal(std::string_view text, bool caseless, std::size_t a, std::size_t b, bool high = false)
      : caseless_(caseless), high_(high), a_(a), b_(b) {
    lower_ = std::string(text);
    for (char& c : lower_) {
      if (caseless_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (std::size_t k = 0; k < lower_.size(); ++k) {
      fold_.push_back(caseless_ && is_letter(lower_[k]) ? '\x20' : '\0');
    }
    ca_ = lower_[a_];
    cb_ = lower_[b_];
    fold_a_ = caseless_ && is_letter(ca_) ? 0x20 : 0;
    fold_b_ = caseless_ && is_letter(cb_) ? 0x20 : 0;
  }

  std::size_t size() const { return lower_.size(); }
  bool caseless() const { return caseless_; }
  // The literal's k-th byte (lower case where caseless).
  char byte(std::size_t k) const { return lower_[k]; }

  // First occurrence starting in [from, limit) and ending by `end`; nullptr when none.
  const char* find(const char* from, const char* limit, const char* end) const {
    if (end - from < static_cast<std::ptrdiff_t>(size())) return nullptr;
    limit = std::min(limit, end - size() + 1);
    if (from >= limit) return nullptr;
#if defined(__x86_64__)
    if (high_ && use_avx512()) return find_high_avx512(from, limit);
    if (use_avx2()) return find_avx2(from, limit);
    return find_sse2(from, limit);
#else
    return find_scalar(from, limit);
#endif
  }

  bool at(const char* p) const {
    if (high_) return static_cast<unsigned char>(*p) >= 0x80;
    // Eight bytes at a time, letters folded by setting their 0x20 bit.
    std::size_t k = 0;
    for (; k + 8 <= lower_.size(); k += 8) {
      std::uint64_t got, fold, want;
      std::memcpy(&got, p + k, 8);
      std::memcpy(&fold, fold_.data() + k, 8);
      std::memcpy(&want, lower_.data() + k, 8);
      if ((got | fold) != want) return false;
    }
    for (; k < lower_.size(); ++k) {
      if (static_cast<char>(p[k] | fold_[k]) != lower_[k]) return false;
    }
    return true;
  }

 private:
  static bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

  const char* find_scalar(const char* p, const char* limit) const {
    if (high_) {
      for (; p < limit; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return p;
      }
      return nullptr;
    }
    for (; p < limit; ++p) {
      if (static_cast<char>(p[a_] | fold_a_) == ca_ && static_cast<char>(p[b_] | fold_b_) == cb_ &&
          at(p)) {
        return p;
      }
    }
    return nullptr;
  }

#if defined(__x86_64__)
  __attribute__((target("avx512bw"))) const char* find_high_avx512(const char* p,
                                                                   const char* limit) const {
    for (; p + 64 <= limit; p += 64) {
      const std::uint64_t mask = _mm512_movepi8_mask(_mm512_loadu_si512(p));
      if (mask != 0) return p + __builtin_ctzll(mask);
    }
    return find_scalar(p, limit);
  }

  // Candidates at p .. p+31 read bytes up to p + 31 + b_ < limit + b_ + 31, within the text as
  // long as p + 32 <= limit.
  __attribute__((target("avx2"))) const char* find_avx2(const char* p, const char* limit) const {
    const __m256i ca = _mm256_set1_epi8(ca_), cb = _mm256_set1_epi8(cb_);
    const __m256i fa = _mm256_set1_epi8(fold_a_), fb = _mm256_set1_epi8(fold_b_);
    if (high_) {
      for (; p + 32 <= limit; p += 32) {
        const auto mask = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
        if (mask != 0) return p + __builtin_ctz(mask);
      }
      return find_scalar(p, limit);
    }
    for (; p + 32 <= limit; p += 32) {
      const __m256i va =
          _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + a_)), fa);
      const __m256i vb =
          _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b_)), fb);
      auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(va, ca), _mm256_cmpeq_epi8(vb, cb))));
      while (mask != 0) {
        const char* c = p + __builtin_ctz(mask);
        if (at(c)) return c;
        mask &= mask - 1;
      }
    }
    return find_scalar(p, limit);
  }

  const char* find_sse2(const char* p, const char* limit) const {
    const __m128i ca = _mm_set1_epi8(ca_), cb = _mm_set1_epi8(cb_);
    const __m128i fa = _mm_set1_epi8(fold_a_), fb = _mm_set1_epi8(fold_b_);
    if (high_) {
      for (; p + 16 <= limit; p += 16) {
        const auto mask = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (mask != 0) return p + __builtin_ctz(mask);
      }
      return find_scalar(p, limit);
    }
    for (; p + 16 <= limit; p += 16) {
      const __m128i va =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + a_)), fa);
      const __m128i vb =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b_)), fb);
      auto mask = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(va, ca), _mm_cmpeq_epi8(vb, cb))));
      while (mask != 0) {
        const char* c = p + __builtin_ctz(mask);
        if (at(c)) return c;
        mask &= mask - 1;
      }
    }
    return find_scalar(p, limit);
  }
#endif

  std::string lower_;
  std::string fold_;  // 0x20 under each letter of a caseless literal, else 0
  bool caseless_;
  bool high_;
  std::size_t a_, b_;  // the two bytes compared first: rare ones, far apart
  char ca_ = 0, cb_ = 0;
  char fold_a_ = 0, fold_b_ = 0;
};

// The literals, with the bytes that pick their candidates. Caseless patterns also match U+017F
// (a long "s") and U+212A (Kelvin sign, a "K"), the only non-ASCII code points PCRE2 folds onto
// ASCII letters; a line holding either goes to the patterns whole.
const Literal kBearLit("Bear Enrichment:", false, 0, 5);
const Literal kStageLit("STAGE 2 DEGRADE:", false, 0, 3);
const Literal kVetoLit("BTC_VETO: ", false, 0, 3);
const Literal kDeniedLit("PERMISSION_DENIED", false, 0, 10);
const Literal kGeminiLit("gemini", true, 0, 2);
const Literal kConsecutiveLit("consecutive failure", true, 9, 12);
const Literal kUnhandledLit("unhandled error in main loop", true, 0, 2);
const Literal kCycleLit("cycle ", true, 1, 3);
// Any byte above 0x7F: the needle's first byte is a placeholder.
const Literal kHighByte("\x80", false, 0, 0, true);

// The next occurrence of a literal at or after the start of the line in hand, found ahead in
// steps so that a search covers many short lines at once.
class Cursor {
 public:
  Cursor(const Literal& lit, const char* end) : lit_(lit), end_(end) {}

  // Whether the literal starts in [b, e); lines are asked about in file order.
  bool in(const char* b, const char* e) {
    if (hit_ != nullptr && hit_ < b) {
      hit_ = nullptr;
      frontier_ = b;
    }
    if (frontier_ < b) frontier_ = b;
    while (hit_ == nullptr && frontier_ < e) advance(std::max(e, frontier_ + kAhead));
    return hit_ != nullptr && hit_ < e;
  }

  // Searches starts up to `limit` unless an occurrence is already known.
  void advance(const char* limit) {
    if (hit_ != nullptr || frontier_ >= limit) return;
    limit = std::min(limit, end_);
    hit_ = lit_.find(frontier_, limit, end_);
    frontier_ = hit_ != nullptr ? hit_ + 1 : limit;
    if (hit_ == nullptr && frontier_ >= end_) frontier_ = end_;
  }

  const char* hit() const { return hit_; }
  const Literal& literal() const { return lit_; }

 private:
  static constexpr std::ptrdiff_t kAhead = 16 << 10;
  const Literal& lit_;
  const char* end_;
  const char* frontier_ = nullptr;  // every start before it has been looked at
  const char* hit_ = nullptr;       // first occurrence at or after the last line asked about
};

// "]", white space, a level word and ":" at the leftmost place where they occur.
Level find_level(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t bracket = line.find(']', pos);
    if (bracket == std::string_view::npos) return Level::kNone;
    std::size_t i = bracket + 1;
    bool spaced = false;
    while (i < line.size()) {
      const auto c = static_cast<unsigned char>(line[i]);
      std::size_t len = 1;
      if (c == ' ') {
        ++i;
      } else if (c > 0x20 && c < 0x80) {  // printable ASCII: never white space
        break;
      } else if (c < 0x80 ? !text::is_space(c) : !text::is_space(text::decode_at(line, i, &len))) {
        break;
      } else {
        i += len;
      }
      spaced = true;
    }
    if (spaced && i < line.size()) {
      using namespace std::string_view_literals;
      const std::string_view rest = line.substr(i);
      switch (rest[0]) {
        case 'I':
          if (rest.starts_with("INFO:"sv)) return Level::kInfo;
          break;
        case 'E':
          if (rest.starts_with("ERROR:"sv)) return Level::kError;
          break;
        case 'W':
          if (rest.starts_with("WARNING:"sv)) return Level::kWarning;
          break;
        case 'C':
          if (rest.starts_with("CRITICAL:"sv)) return Level::kCritical;
          break;
        default:
          break;
      }
    }
    pos = bracket + 1;
  }
  return Level::kNone;
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

bool needs_patterns(std::string_view line) {
  return contains(line, "\xC5\xBF") || contains(line, "\xE2\x84\xAA");
}

// Occurrences of one literal found so far, in file order, consumed line by line.
class HitQueue {
 public:
  explicit HitQueue(const Literal& lit) : lit_(lit) { hits_.reserve(64); }

  void push(const char* p) { hits_.push_back(p); }
  void clear() {
    hits_.clear();
    head_ = 0;
  }

  // Whether the literal starts in [b, e); lines are asked about in file order, after
  // Block::prepare.
  bool in(const char* b, const char* e) {
    while (head_ < hits_.size() && hits_[head_] < b) ++head_;
    return head_ < hits_.size() && hits_[head_] < e;
  }
  const char* first() const { return hits_[head_]; }  // after in() said true

  // Calls on_hit(p) for each start p in [b, e) until it returns true.
  template <class OnHit>
  bool any(const char* b, const char* e, OnHit&& on_hit) {
    if (!in(b, e)) return false;
    for (std::size_t i = head_; i < hits_.size() && hits_[i] < e; ++i) {
      if (on_hit(hits_[i])) return true;
    }
    return false;
  }

  const Literal& literal() const { return lit_; }

 private:
  const Literal& lit_;
  std::vector<const char*> hits_;
  std::size_t head_ = 0;
};

// Up to eight literals searched for in one pass. Each literal has a three-byte piece; every
// byte is looked up by its low and its high nibble in tables of the literals whose piece may
// hold it there, 32 bytes at a time with a byte shuffle, and where all three bytes agree on a
// literal the place is compared in full.
class LiteralSet {
 public:
  struct Member {
    const Literal* literal;
    std::size_t piece;  // offset of the three bytes in the literal
  };

  explicit LiteralSet(std::initializer_list<Member> members) : members_(members) {
    for (std::size_t k = 0; k < members_.size(); ++k) {
      const Member& m = members_[k];
      for (std::size_t j = 0; j < 3; ++j) {
        const char c = m.literal->byte(m.piece + j);
        std::string forms(1, c);
        if (m.literal->caseless() && c >= 'a' && c <= 'z') forms += static_cast<char>(c - 32);
        for (char f : forms) {
          const auto u = static_cast<unsigned char>(f);
          for (int lane = 0; lane < 64; lane += 16) {
            lo_[j][lane + (u & 15)] |= static_cast<std::uint8_t>(1u << k);
            hi_[j][lane + (u >> 4)] |= static_cast<std::uint8_t>(1u << k);
          }
        }
      }
    }
  }

  // out[kAny] receives the occurrences of every member.
  static constexpr std::size_t kAny = 8;

  // Pushes onto out[k] each occurrence of member k, lying within [begin, end), whose piece
  // starts in [from, to).
  void find(const char* begin, const char* from, const char* to, const char* end,
            HitQueue* const* out) const {
    const char* p = from;
#if defined(__x86_64__)
    if (use_avx512()) {
      p = find_avx512(begin, p, to, end, out);
    } else if (use_avx2()) {
      p = find_avx2(begin, p, to, end, out);
    }
#endif
    for (; p < to && end - p >= 3; ++p) {
      const std::uint8_t bits = lookup(0, p[0]) & lookup(1, p[1]) & lookup(2, p[2]);
      if (bits != 0) check(begin, p, bits, end, out);
    }
  }

 private:
  std::uint8_t lookup(int j, char c) const {
    const auto u = static_cast<unsigned char>(c);
    return lo_[j][u & 15] & hi_[j][u >> 4];
  }

  void check(const char* begin, const char* at, unsigned bits, const char* end,
             HitQueue* const* out) const {
    while (bits != 0) {
      const int k = __builtin_ctz(bits);
      bits &= bits - 1;
      const Member& m = members_[k];
      const char* start = at - m.piece;
      if (start >= begin && end - start >= static_cast<std::ptrdiff_t>(m.literal->size()) &&
          m.literal->at(start)) {
        out[k]->push(start);
        out[kAny]->push(start);
      }
    }
  }

#if defined(__x86_64__)
  // As find_avx2, 64 bytes at a time.
  __attribute__((target("avx512bw"))) const char* find_avx512(const char* begin, const char* p,
                                                              const char* to, const char* end,
                                                              HitQueue* const* out) const {
    __m512i lo[3], hi[3];
    for (int j = 0; j < 3; ++j) {
      lo[j] = _mm512_loadu_si512(lo_[j]);
      hi[j] = _mm512_loadu_si512(hi_[j]);
    }
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    for (; p + 64 <= to && end - p >= 66; p += 64) {
      __m512i r = _mm512_set1_epi8(-1);
      for (int j = 0; j < 3; ++j) {
        const __m512i v = _mm512_loadu_si512(p + j);
        const __m512i l = _mm512_and_si512(v, nibble);
        const __m512i h = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
        r = _mm512_and_si512(
            r, _mm512_and_si512(_mm512_shuffle_epi8(lo[j], l), _mm512_shuffle_epi8(hi[j], h)));
      }
      std::uint64_t mask = _mm512_test_epi8_mask(r, r);
      if (mask == 0) continue;
      alignas(64) std::uint8_t bytes[64];
      _mm512_store_si512(bytes, r);
      while (mask != 0) {
        const int i = __builtin_ctzll(mask);
        mask &= mask - 1;
        check(begin, p + i, bytes[i], end, out);
      }
    }
    return p;
  }

  // Returns where the scalar loop takes over.
  __attribute__((target("avx2"))) const char* find_avx2(const char* begin, const char* p,
                                                        const char* to, const char* end,
                                                        HitQueue* const* out) const {
    __m256i lo[3], hi[3];
    for (int j = 0; j < 3; ++j) {
      lo[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo_[j]));
      hi[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi_[j]));
    }
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    for (; p + 32 <= to && end - p >= 34; p += 32) {
      __m256i r = _mm256_set1_epi8(-1);
      for (int j = 0; j < 3; ++j) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
        const __m256i l = _mm256_and_si256(v, nibble);
        const __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        r = _mm256_and_si256(
            r, _mm256_and_si256(_mm256_shuffle_epi8(lo[j], l), _mm256_shuffle_epi8(hi[j], h)));
      }
      auto mask = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(r, zero)));
      if (mask == 0) continue;
      alignas(32) std::uint8_t bytes[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), r);
      while (mask != 0) {
        const int i = __builtin_ctz(mask);
        mask &= mask - 1;
        check(begin, p + i, bytes[i], end, out);
      }
    }
    return p;
  }
#endif

  std::vector<Member> members_;
  // Per byte of the piece, per nibble value: the members it may belong to; 16 entries repeated
  // for each 16-byte lane of a shuffle.
  alignas(64) std::uint8_t lo_[3][64] = {};
  alignas(64) std::uint8_t hi_[3][64] = {};
};

// The three-byte pieces are chosen rare in log text.
const LiteralSet& literal_set() {
  static const LiteralSet set({{&kBearLit, 5},         // "Enr"
                               {&kStageLit, 8},        // "DEG"
                               {&kVetoLit, 2},         // "C_V"
                               {&kDeniedLit, 9},       // "N_D"
                               {&kGeminiLit, 0},       // "gem"
                               {&kConsecutiveLit, 4},  // "ecu"
                               {&kUnhandledLit, 0},    // "unh"
                               {&kCycleLit, 1}});      // "ycl"
  return set;
}

// The literals of one block of lines, found ahead of the line in hand.
class Block {
 public:
  // `ascii`: the block is known to hold no byte outside ASCII.
  Block(const char* begin, const char* end, bool ascii)
      : begin_(begin),
        end_(end),
        bear_out(kBearLit, end),
        ascii(ascii),
        high(kHighByte, end),
        bear(kBearLit),
        stage(kStageLit),
        veto(kVetoLit),
        denied(kDeniedLit),
        gemini(kGeminiLit),
        consecutive(kConsecutiveLit),
        unhandled(kUnhandledLit),
        cycle(kCycleLit),
        any(kBearLit) {}

  // Before the questions about the line [b, e): every occurrence that starts in it is known.
  // A long line is searched in one pass for all literals; many short ones at a time.
  void prepare(const char* b, const char* e) {
    if (frontier_ < b) {
      frontier_ = b;
      for (HitQueue* q : queues_) q->clear();
    }
    if (frontier_ >= e) return;
    const char* to = e - frontier_ < kAhead ? std::min(end_, frontier_ + kAhead) : e;
    literal_set().find(begin_, frontier_, to, end_, queues_);
    frontier_ = to;
  }

  static constexpr std::ptrdiff_t kAhead = 16 << 10;

 private:
  const char* begin_;
  const char* end_;

 public:
  Cursor bear_out;  // the bear literal on lines outside the window
  const bool ascii;
  Cursor high;  // any byte outside ASCII, when there may be one
  HitQueue bear, stage, veto, denied, gemini, consecutive, unhandled, cycle;
  HitQueue any;  // every one of those literals, so that most lines are passed over at once

 private:
  const char* frontier_ = nullptr;  // occurrences whose piece starts before it are queued
  HitQueue* const queues_[9] = {&bear,        &stage,     &veto,  &denied, &gemini,
                                &consecutive, &unhandled, &cycle, &any};
};

// Whether [p, e) begins with `word` (lower case), ASCII letters compared caselessly.
bool caseless_at(const char* p, const char* e, std::string_view word) {
  if (e - p < static_cast<std::ptrdiff_t>(word.size())) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    const char w = word[k];
    const char c = w >= 'a' && w <= 'z' ? static_cast<char>(p[k] | 0x20) : p[k];
    if (c != w) return false;
  }
  return true;
}

// Offset from b of the start of the run of digits and white space that ends at p; 0 when a
// character outside ASCII (maybe a digit or a space) comes first.
std::size_t run_before(const char* b, const char* p) {
  while (p > b) {
    const auto c = static_cast<unsigned char>(p[-1]);
    if (c >= 0x80) return 0;
    if (!((c >= '0' && c <= '9') || text::is_space(c))) break;
    --p;
  }
  return static_cast<std::size_t>(p - b);
}

LineFindings find_fast(LinePatterns& lp, Block& blk, const char* b, const char* e) {
  if (!blk.ascii && blk.high.in(b, e) && needs_patterns(lp.line())) return find_plain(lp);
  // From here on the caseless patterns match only through ASCII letters, so where a pattern is
  // a set of literals the literals decide.
  LineFindings f;
  f.level = find_level(lp.line());
  if ((f.level == Level::kError || f.level == Level::kCritical) &&
      (blk.veto.in(b, e) || blk.denied.in(b, e))) {
    constexpr std::string_view kSent = "BTC_VETO: 3-of-3 BLOCK push notification sent";
    f.benign = blk.veto.any(b, e, [&](const char* p) {
      return std::string_view(p, e - p).starts_with(kSent);
    }) || lp.benign();
  }
  f.data_quality = blk.stage.in(b, e);
  f.fallback = blk.gemini.any(b, e, [&](const char* p) {
    return caseless_at(p + 6, e, " fallback") ||
           (p - b >= 13 && caseless_at(p - 13, e, "fell back to "));
  });
  const bool consecutive = blk.consecutive.in(b, e);
  if (consecutive) {
    f.recovery = blk.consecutive.any(
        b, e, [&](const char* p) { return caseless_at(p + 19, e, " counter reset"); });
    // Every match of the failure-number pattern holds the literal, after nothing but digits and
    // white space: the leftmost one starts no earlier than that run before the first literal.
    if (!f.recovery)
      f.failure_number = lp.search(cycle_fail_num_re(), run_before(b, blk.consecutive.first()));
  }
  const bool unhandled = blk.unhandled.in(b, e);
  bool cycle_failed = false;
  blk.cycle.any(b, e, [&](const char* p) {
    p += 6;
    cycle_failed = cycle_failed || caseless_at(p, e, "failed") || caseless_at(p, e, "aborted") ||
                   caseless_at(p, e, "crashed");
    // "cycle complete", ".", white space, "next scheduled"
    if (!f.main_loop_recovery && caseless_at(p, e, "complete.")) {
      p += 9;
      while (p < e) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(*p);
        if (!(c < 0x80 ? text::is_space(c)
                       : text::is_space(text::decode_at(std::string_view(p, e - p), 0, &len)))) {
          break;
        }
        p += len;
      }
      f.main_loop_recovery = caseless_at(p, e, "next scheduled");
    }
    return cycle_failed && f.main_loop_recovery;
  });
  // Without the other alternatives' literals, a failure match starts at a "consecutive".
  f.cycle_fail = unhandled || cycle_failed ||
                 (consecutive && lp.contains(cycle_fail_re(), blk.consecutive.first() - b));
  if (!f.main_loop_recovery) f.main_loop_error = unhandled;
  return f;
}

// A line that holds none of the literals: only its level counts, unless it may match through a
// non-ASCII case variant.
LineFindings find_level_only(LinePatterns& lp, Block& blk, const char* b, const char* e) {
  if (!blk.ascii && blk.high.in(b, e) && needs_patterns(lp.line())) return find_plain(lp);
  LineFindings f;
  f.level = find_level(lp.line());
  return f;
}

// "YYYY-MM-DD HH:MM:SS" of a whole second.
std::string stamp_text(std::int64_t epoch_seconds) {
  return time::format_utc(time::Instant{epoch_seconds * time::kMicrosPerSecond},
                          "%Y-%m-%d %H:%M:%S");
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The window of one reading: none when the reference time did not parse.
class Window {
 public:
  explicit Window(const LogHealthOptions& options)
      : ref_(detail::parse_ts(std::string_view(options.as_of))) {
    if (!ref_) return;
    cutoff_ = {ref_->micros -
               static_cast<std::int64_t>(LOG_HEALTH_WINDOW_HOURS * time::kMicrosPerHour)};
    // Stamps are whole seconds: the window holds those from the cut-off rounded up to the
    // reference rounded down. Stamps before year 1 or after 9999 do not exist.
    constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
    const std::int64_t lo = -floor_div(-cutoff_.micros, time::kMicrosPerSecond);
    const std::int64_t hi = floor_div(ref_->micros, time::kMicrosPerSecond);
    lo_ = stamp_text(std::clamp(lo, kFirst, kLast));
    hi_ = stamp_text(std::clamp(hi, kFirst, kLast));
    lo8_ = first8(lo_.data());
    hi8_ = first8(hi_.data());
  }

  bool contains(std::string_view line) {
    if (!ref_) return true;
    if (line.size() < 19) return false;
    // Fixed-width ASCII stamps sort like the times they name, so a line whose first 19 bytes are
    // ASCII and sort outside the window's bounds cannot be in it, stamp or not. Lines that
    // may be in it, or whose digits may be non-ASCII, get the full reading.
    if (has_high_byte(line.data())) return contains_plain(line);
    // Most lines are settled by their first eight bytes, the date up to the month.
    const std::uint64_t head = first8(line.data());
    if (head < lo8_ || head > hi8_) return false;
    // Runs of lines share their second; the answer depends on these 19 ASCII bytes alone.
    if (same_head(line.data(), last_)) return last_in_;
    std::memcpy(last_, line.data(), 19);
    last_in_ = std::memcmp(line.data(), lo_.data(), 19) >= 0 &&
               std::memcmp(line.data(), hi_.data(), 19) <= 0 && contains_plain(line);
    return last_in_;
  }

  // The rule itself, one stamp at a time.
  bool contains_plain(std::string_view line) const {
    if (!ref_) return true;
    const auto ts = detail::parse_log_ts(line);
    return ts && cutoff_ <= *ts && *ts <= *ref_;
  }

 private:
  // The first eight bytes as a number that orders like the bytes do.
  static std::uint64_t first8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }

  static bool same_head(const char* a, const char* b) {
    std::uint64_t a0, a1, a2, b0, b1, b2;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&a2, a + 11, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    std::memcpy(&b2, b + 11, 8);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
  }

  static bool has_high_byte(const char* p) {
    std::uint64_t a, b, c;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 11, 8);
    return ((a | b | c) & 0x8080808080808080ULL) != 0;
  }

  std::optional<time::Instant> ref_;
  time::Instant cutoff_;
  std::string lo_, hi_;
  std::uint64_t lo8_ = 0, hi8_ = 0;
  char last_[19] = {};  // the head of the last line read in full, and its answer
  bool last_in_ = false;
};

std::optional<time::Instant> stamp_instant(int year, int month, int day, int hour, int minute,
                                           int second) {
  if (year < 1 || !time::is_valid_date(year, month, day)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = time::days_from_civil({year, month, day});
  return time::Instant{(days * 86400 + hour * 3600 + minute * 60 + second) *
                       time::kMicrosPerSecond};
}

// Stamps written with digits outside ASCII still count: the stamp pattern's \d takes any decimal
// digit.
std::optional<time::Instant> parse_log_ts_unicode(std::string_view line) {
  const auto m = log_ts_re().match(line, true);
  if (!m) return std::nullopt;
  const std::string_view stamp = *m->group(1);
  int fields[6] = {0, 0, 0, 0, 0, 0};
  int field = 0;
  for (std::size_t i = 0; i < stamp.size();) {
    std::size_t len = 1;
    const char32_t cp = text::decode_at(stamp, i, &len);
    i += len;
    if (cp == '-' || cp == ' ' || cp == ':') {
      ++field;
      continue;
    }
    const int d = digit_value(cp);
    if (d < 0) return std::nullopt;
    fields[field] = fields[field] * 10 + d;
  }
  return stamp_instant(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

// Every LF and CR of [p, end), in order, found in one pass before the lines are walked.
#if defined(__x86_64__)
__attribute__((target("avx512bw"))) const char* breaks_avx512(const char* p, const char* end,
                                                              std::vector<const char*>& out) {
  const __m512i lf = _mm512_set1_epi8('\n'), cr = _mm512_set1_epi8('\r');
  for (; end - p >= 64; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    std::uint64_t mask = _mm512_cmpeq_epi8_mask(v, lf) | _mm512_cmpeq_epi8_mask(v, cr);
    for (; mask != 0; mask &= mask - 1) out.push_back(p + __builtin_ctzll(mask));
  }
  return p;
}

__attribute__((target("avx2"))) const char* breaks_avx2(const char* p, const char* end,
                                                        std::vector<const char*>& out) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr))));
    for (; mask != 0; mask &= mask - 1) out.push_back(p + __builtin_ctz(mask));
  }
  return p;
}
#endif

void append_breaks(const char* p, const char* end, std::vector<const char*>& out) {
#if defined(__x86_64__)
  if (use_avx512()) {
    p = breaks_avx512(p, end, out);
  } else if (use_avx2()) {
    p = breaks_avx2(p, end, out);
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') out.push_back(p);
  }
}

// Lines of a block of text, split at LF, CR LF and lone CR, with the literals that decide which
// patterns a line needs found for the whole block rather than line by line.
class BlockScanner {
 public:
  BlockScanner(Window& window, Tally& tally) : window_(window), tally_(tally) {}

  // `text` is valid UTF-8 and ends at a line break, or at the end of the file.
  // `breaks` holds every LF and CR of `text` in order (and may go on past its end).
  void scan(std::string_view text, bool ascii, const std::vector<const char*>& breaks) {
    const char* p = text.data();
    const char* const end = p + text.size();
    Block blk(p, end, ascii);
    std::size_t next = 0;
    while (p < end) {
      const char* le = next < breaks.size() && breaks[next] < end ? breaks[next++] : end;
      std::size_t brk = 0;
      if (le < end) {
        brk = 1;
        if (*le == '\r' && le + 1 < end && le[1] == '\n') {
          brk = 2;
          ++next;  // the LF of the pair
        }
      }
      LinePatterns lp(std::string_view(p, le - p));
      const bool in_window = window_.contains(lp.line());
      if (in_window) {
        blk.prepare(p, le);
        if (blk.any.in(p, le)) {
          if (blk.bear.in(p, le)) take_bear_line(lp, tally_);
          apply_findings(find_fast(lp, blk, p, le), tally_);
        } else {
          apply_findings(find_level_only(lp, blk, p, le), tally_);
        }
      } else if (blk.bear_out.in(p, le)) {
        take_bear_line(lp, tally_);
      }
      if (lp.limited()) ++tally_.limited_lines;
      p = le + brk;
    }
  }

 private:
  Window& window_;
  Tally& tally_;
};

void warn_limited(const fs::path& path, const Tally& t) {
  if (t.limited_lines == 0) return;
  static const log::Logger logger("veltrane.scanner");
  logger.warning("log health: " + std::to_string(t.limited_lines) + " line(s) of " + path.string() +
                 " hit the regular-expression backtracking limit; counted as not matching");
}

// Opens the log; an empty descriptor when it is missing or a directory. Anything else that is
// not a regular file fails like a log that cannot be read.
file::UniqueFd open_log(const fs::path& path) {
  try {
    return file::open_regular(path);
  } catch (const FileNotFoundError&) {
  } catch (const IsADirectoryError&) {
  }
  return file::UniqueFd();
}

}  // namespace

namespace detail {

std::optional<std::int64_t> decimal_digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits.size();) {
    std::size_t len = 1;
    const int d = digit_value(text::decode_at(digits, i, &len));
    i += len;
    if (d < 0) return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<time::Instant> parse_log_ts(std::string_view line) {
  // "YYYY-MM-DD HH:MM:SS": digits everywhere except at these places.
  static constexpr char kShape[] = "0000-00-00 00:00:00";
  if (line.size() < 19) return std::nullopt;
  int v[19];
  for (int i = 0; i < 19; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (kShape[i] == '0') {
      if (c >= '0' && c <= '9') {
        v[i] = c - '0';
        continue;
      }
      if (c >= 0x80) return parse_log_ts_unicode(line);
      return std::nullopt;
    }
    if (c != static_cast<unsigned char>(kShape[i])) return std::nullopt;
  }
  return stamp_instant(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[5] * 10 + v[6],
                       v[8] * 10 + v[9], v[11] * 10 + v[12], v[14] * 10 + v[15],
                       v[17] * 10 + v[18]);
}

bool is_benign_log_line(std::string_view line) {
  for (const Regex& re : benign_log_patterns()) {
    if (re.contains(line, true)) return true;
  }
  return false;
}

LogHealthRecord default_log_health_record() {
  return make_record("unknown", "log file missing/unreadable", Tally{});
}

LogHealthRecord read_log_health_blocks(const fs::path& log_path, const LogHealthOptions& options,
                                       std::size_t block_size) {
  Window window(options);
  const file::UniqueFd fd = open_log(log_path);
  if (fd.get() < 0) return default_log_health_record();

  Tally tally;
  BlockScanner scanner(window, tally);
  const std::size_t block = std::max<std::size_t>(block_size, 2);
  file::ReadBuffer buf(block);
  std::size_t have = 0;
  std::size_t looked = 0;  // buf[0, looked) holds no complete line break
  std::vector<const char*> breaks;
  for (;;) {
    if (have == buf.size()) buf.grow();  // one line longer than a block
    // Reads stay block-sized when the buffer has grown, so that what was read is still in the
    // cache when it is scanned.
    const ssize_t n = ::read(fd.get(), buf.data() + have, std::min(buf.size() - have, block));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, log_path.string());
    }
    const bool eof = n == 0;
    have += static_cast<std::size_t>(n);
    // Only whole lines are scanned, so no multi-byte sequence is split at a block edge; the
    // last line of the file counts as far as it was written.
    // The breaks are found once, for both the cut and the scan.
    append_breaks(buf.data() + looked, buf.data() + have, breaks);
    std::size_t cut = have;
    if (!eof) {
      cut = 0;
      // A CR in the last byte may be the first half of a CR LF.
      for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
        const auto at = static_cast<std::size_t>(*it - buf.data());
        if (**it == '\r' && at + 1 == have) continue;
        cut = at + 1;
        break;
      }
    }
    looked = cut == 0 && have > 0 ? have - 1 : 0;
    if (cut > 0) {
      // Undecodable bytes become a byte that every pattern treats as it treats U+FFFD: no
      // digit, letter, white space or line break (so the breaks stay where they are).
      bool ascii = false;
      text::mask_invalid_utf8(buf.data(), cut, '\x01', &ascii);
      scanner.scan(std::string_view(buf.data(), cut), ascii, breaks);
      std::memmove(buf.data(), buf.data() + cut, have - cut);
      have -= cut;
      looked = have > 0 ? have - 1 : 0;
    }
    breaks.clear();  // the buffer may move before the next read
    if (eof) break;
  }
  warn_limited(log_path, tally);
  return classified_record(tally);
}

void set_vector_width_limit(int limit) { vector_width_limit.store(limit); }

LogHealthRecord read_log_health_reference(const fs::path& log_path,
                                          const LogHealthOptions& options) {
  const Window window(options);
  std::string bytes;
  try {
    bytes = file::read_bytes(log_path);
  } catch (const FileNotFoundError&) {
    return default_log_health_record();
  } catch (const IsADirectoryError&) {
    return default_log_health_record();
  }
  const std::string content = text::decode_replace(bytes);
  Tally tally;
  for (std::string_view line : text::split_lines(content)) {
    LinePatterns lp(line);
    take_bear_line(lp, tally);
    if (window.contains_plain(line)) apply_findings(find_plain(lp), tally);
    if (lp.limited()) ++tally.limited_lines;
  }
  warn_limited(log_path, tally);
  return classified_record(tally);
}

}  // namespace detail

LogHealthRecord read_log_health(const fs::path& log_path, const LogHealthOptions& options) {
  return detail::read_log_health_blocks(log_path, options, std::size_t{256} << 10);
}

}  // namespace veltrane::scanner
