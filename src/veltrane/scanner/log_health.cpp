#include "veltrane/scanner/log_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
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

// Every pattern on the line, as the rules state them.
LineFindings find_plain(std::string_view line) {
  LineFindings f;
  if (auto m = log_level_re().search(line, 0, true)) f.level = level_from_word(*m->group(1));
  f.benign = detail::is_benign_log_line(line);
  f.fallback = fallback_re().contains(line, true);
  f.data_quality = data_quality_re().contains(line, true);
  f.recovery = cycle_recovery_re().contains(line, true);
  if (!f.recovery) f.failure_number = cycle_fail_num_re().search(line, 0, true);
  f.cycle_fail = cycle_fail_re().contains(line, true);
  f.main_loop_recovery = main_loop_recovery_re().contains(line, true);
  if (!f.main_loop_recovery) f.main_loop_error = main_loop_error_re().contains(line, true);
  return f;
}

// --- The block reader's shortcuts. Each one either proves that a pattern cannot match or hands
// the line to the pattern itself, so the counts are those of find_plain.

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// `needle` in lower case ASCII.
bool contains_ascii_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char first = needle[0];
  const char first_upper = static_cast<char>(first - 32);
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    std::size_t j = 1;
    for (; j < needle.size(); ++j) {
      char c = hay[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != needle[j]) break;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// "]", white space, a level word and ":" at the leftmost place where they occur.
Level find_level(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const void* hit = std::memchr(line.data() + pos, ']', line.size() - pos);
    if (hit == nullptr) return Level::kNone;
    const std::size_t bracket = static_cast<const char*>(hit) - line.data();
    std::size_t i = bracket + 1;
    bool spaced = false;
    while (i < line.size()) {
      std::size_t len = 1;
      if (!text::is_space(text::decode_at(line, i, &len))) break;
      i += len;
      spaced = true;
    }
    if (spaced) {
      const std::string_view rest = line.substr(i);
      for (std::string_view word : {"ERROR:", "WARNING:", "CRITICAL:", "INFO:"}) {
        if (rest.substr(0, word.size()) == word)
          return level_from_word(word.substr(0, word.size() - 1));
      }
    }
    pos = bracket + 1;
  }
  return Level::kNone;
}

LineFindings find_fast(std::string_view line) {
  LineFindings f;
  f.level = find_level(line);
  if (f.level == Level::kError || f.level == Level::kCritical) {
    f.benign = (contains(line, "BTC_VETO: ") || contains(line, "PERMISSION_DENIED")) &&
               detail::is_benign_log_line(line);
  }
  f.data_quality = contains(line, "STAGE 2 DEGRADE:");

  // Caseless patterns may match non-ASCII letters (U+212A for "k", U+017F for "s"), so the
  // ASCII anchors only rule a pattern out on an ASCII line.
  const bool ascii = is_ascii(line);
  const auto may_have = [&](std::string_view anchor) {
    return !ascii || contains_ascii_nocase(line, anchor);
  };
  if (may_have("gemini")) f.fallback = fallback_re().contains(line, true);
  const bool consecutive = may_have("consecutive");
  if (consecutive) {
    f.recovery = cycle_recovery_re().contains(line, true);
    if (!f.recovery) f.failure_number = cycle_fail_num_re().search(line, 0, true);
  }
  const bool unhandled = may_have("unhandled");
  if (consecutive || unhandled || may_have("cycle "))
    f.cycle_fail = cycle_fail_re().contains(line, true);
  if (may_have("cycle complete"))
    f.main_loop_recovery = main_loop_recovery_re().contains(line, true);
  if (!f.main_loop_recovery && unhandled)
    f.main_loop_error = main_loop_error_re().contains(line, true);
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

  bool contains(std::string_view line) const {
    if (!ref_) return true;
    if (line.size() < 19) return false;
    // Fixed-width ASCII stamps sort like the times they name, so a line whose first 19 bytes are
    // ASCII and sort outside the window's bounds cannot be in it, stamp or not. Lines that
    // may be in it, or whose digits may be non-ASCII, get the full reading.
    if (!has_high_byte(line.data())) {
      // Most lines are settled by their first eight bytes, the date up to the month.
      const std::uint64_t head = first8(line.data());
      if (head < lo8_ || head > hi8_) return false;
      if (std::memcmp(line.data(), lo_.data(), 19) < 0 ||
          std::memcmp(line.data(), hi_.data(), 19) > 0) {
        return false;
      }
    }
    const auto ts = detail::parse_log_ts(line);
    return ts && cutoff_ <= *ts && *ts <= *ref_;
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

  static bool has_high_byte(const char* p) {
    std::uint64_t a, b, c = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 16, 3);
    return ((a | b | c) & 0x8080808080808080ULL) != 0;
  }

  std::optional<time::Instant> ref_;
  time::Instant cutoff_;
  std::string lo_, hi_;
  std::uint64_t lo8_ = 0, hi8_ = 0;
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

// Lines of a block of decoded text, split at LF, CR LF and lone CR, with the places of the two
// literals that every line is checked for found once per block rather than once per line.
class BlockScanner {
 public:
  BlockScanner(const Window& window, Tally& tally) : window_(window), tally_(tally) {}

  // `text` is valid UTF-8 and ends at a line break, or at the end of the file.
  void scan(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* next_cr = static_cast<const char*>(std::memchr(p, '\r', text.size()));
    const char* next_bear = find_bear(p, end);
    while (p < end) {
      const char* le = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (le == nullptr) le = end;
      std::size_t brk = le < end ? 1 : 0;
      if (next_cr != nullptr && next_cr < p)
        next_cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
      if (next_cr != nullptr && next_cr < le) {
        le = next_cr;
        brk = (le + 1 < end && le[1] == '\n') ? 2 : 1;
      }
      const std::string_view line(p, le - p);
      if (next_bear != nullptr && next_bear < le) {
        if (auto m = bear_re().search(line, 0, true)) take_bear_counts(*m, tally_);
      }
      p = le + brk;
      if (next_bear != nullptr && next_bear < p) next_bear = find_bear(p, end);
      if (window_.contains(line)) apply_findings(find_fast(line), tally_);
    }
  }

 private:
  static const char* find_bear(const char* from, const char* end) {
    static constexpr std::string_view kBear = "Bear Enrichment:";
    return static_cast<const char*>(::memmem(from, end - from, kBear.data(), kBear.size()));
  }

  const Window& window_;
  Tally& tally_;
};

// Position just after the last line break of buf[0, size) that is sure to be complete: a CR in
// the last byte may be the first half of a CR LF.
std::size_t last_complete_break(const char* buf, std::size_t size) {
  std::size_t cut = 0;
  if (const void* lf = ::memrchr(buf, '\n', size)) cut = static_cast<const char*>(lf) - buf + 1;
  if (size > 1) {
    if (const void* cr = ::memrchr(buf, '\r', size - 1)) {
      cut = std::max<std::size_t>(cut, static_cast<const char*>(cr) - buf + 1);
    }
  }
  return cut;
}

// Opens the log; nullopt-like -1 when it is missing or a directory.
int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == EISDIR) return -1;
    throw_os_error(err, path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  const Window window(options);
  const int raw_fd = open_log(log_path);
  if (raw_fd < 0) return default_log_health_record();
  const file::UniqueFd fd(raw_fd);

  Tally tally;
  BlockScanner scanner(window, tally);
  std::vector<char> buf(std::max<std::size_t>(block_size, 2));
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // one line longer than a block
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, log_path.string());
    }
    const bool eof = n == 0;
    have += static_cast<std::size_t>(n);
    // Only whole lines are decoded, so no multi-byte sequence is split at a block edge; the
    // last line of the file counts as far as it was written.
    const std::size_t cut = eof ? have : last_complete_break(buf.data(), have);
    if (cut > 0) {
      const std::string_view chunk(buf.data(), cut);
      if (text::is_valid_utf8(chunk)) {
        scanner.scan(chunk);
      } else {
        scanner.scan(text::decode_replace(chunk));
      }
      std::memmove(buf.data(), buf.data() + cut, have - cut);
      have -= cut;
    }
    if (eof) break;
  }
  return classified_record(tally);
}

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
    if (auto m = bear_re().search(line, 0, true)) take_bear_counts(*m, tally);
    if (!window.contains_plain(line)) continue;
    apply_findings(find_plain(line), tally);
  }
  return classified_record(tally);
}

}  // namespace detail

LogHealthRecord read_log_health(const fs::path& log_path, const LogHealthOptions& options) {
  return detail::read_log_health_blocks(log_path, options, std::size_t{4} << 20);
}

}  // namespace veltrane::scanner
