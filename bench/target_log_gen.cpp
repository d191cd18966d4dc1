/*
 * Writes a synthetic log of roughly spec.bytes in one of five shapes. The three line-based shapes
 * go through write_lines, which draws weighted templates from a generator seeded by the spec,
 * prefixes stamped ones with a Stamper time that advances with the bytes written, and can splice
 * stray bytes into each message. The long-line and one-line shapes write order-book payloads
 * directly. A single Writer carries all output; its byte count ends every loop, and finish
 * surfaces write failures.
 */
#include "target_log_gen.h"

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"

namespace veltrane::bench {
namespace {

// One candidate line: weight is its share of draws, and stamped texts start with a space so they
// follow the timestamp directly.
struct Template {
  int weight;
  bool stamped;
  std::string_view text;
};

// Weights in parts per ten thousand lines.
constexpr Template kMixed[] = {
    {2200, true,
     " [pellam.engine] INFO: Scanning 48 symbols for setups (regime=neutral, vol=0.023)"},
    {1800, true, " [pellam.data] INFO: fetched 500 candles for BTC/USDT 1h in 0.42s (cache miss)"},
    {1200, true, " [pellam.llm] INFO: model call ok provider=anthropic tokens=1834 latency=2.13s"},
    {900, true, " [pellam.engine] INFO: Cycle complete. Next scheduled in 300s"},
    {800, true,
     " [pellam.exec] INFO: position SOL/USDT size=12.5 entry=142.18 stop=138.40 tp=151.00"},
    {500, true, " [pellam.risk] INFO: exposure 0.34 of cap, 3 open positions, daily pnl +0.82%"},
    {300, true,
     " [pellam.bear] INFO: Bear Enrichment: symbols=48 raw_bear_count=17 effective_bear_count=12 "
     "regime=risk_off"},
    {350, true, " [pellam.data] WARNING: stale ticker for AVAX/USDT (age 95s), refetching"},
    {150, true, " [pellam.llm] WARNING: anthropic timeout after 30s, used GEMINI fallback"},
    {60, true, " [pellam.llm] WARNING: primary model unavailable; fell back to gemini-1.5-pro"},
    {80, true, " [pellam.data] WARNING: STAGE 2 DEGRADE: 3 symbols dropped, universe preserved"},
    {120, true, " [pellam.veto] WARNING: BTC_VETO: bear_count=4 long_action=SKIP"},
    {120, true,
     " [pellam.exec] ERROR: order rejected by exchange: insufficient margin (code -2019)"},
    {60, true,
     " [pellam.main] ERROR: Unhandled error in main loop: TimeoutError('read timed out')"},
    {60, true, " [pellam.engine] ERROR: Consecutive failure #2 -- retrying in 60s"},
    {50, true, " [pellam.engine] INFO: consecutive failure counter reset after successful cycle"},
    {40, true, " [pellam.veto] ERROR: BTC_VETO: 3-of-3 BLOCK push notification sent"},
    {30, true,
     " [pellam.report] INFO: P&L today \xE2\x86\x92 +1.2% (\xE2\x82\xAC 120.50) \xE2\x9C\x93"},
    {4, true, " [pellam.main] CRITICAL: kill switch engaged after 6 consecutive failures"},
    {400, false, "Traceback (most recent call last):"},
    {400, false, "  File \"/srv/pellam/engine/loop.py\", line 214, in run_cycle"},
    {276, false, "    raise TimeoutError(\"read timed out\")"},
};

// Error-heavy templates; these weights add up to 10000, so 2000 means one line in five on average.
constexpr Template kErrors[] = {
    {2000, true,
     " [pellam.main] ERROR: Unhandled error in main loop: TimeoutError('read timed out')"},
    {1500, true, " [pellam.engine] ERROR: Consecutive failure #4 -- retrying in 60s"},
    {1500, true, " [pellam.engine] ERROR: cycle aborted after 3 consecutive failures"},
    {1500, true, " [pellam.llm] ERROR: anthropic overloaded, used GEMINI fallback"},
    {1000, true, " [pellam.veto] ERROR: BTC_VETO: 3-of-3 BLOCK push notification sent"},
    {1000, true, " [pellam.engine] ERROR: Cycle crashed: KeyError('close') in scoring"},
    {1000, true, " [pellam.data] ERROR: STAGE 2 DEGRADE: feed gap, cycle failed to score"},
    {500, true, " [pellam.main] CRITICAL: kill switch engaged after 6 consecutive failures"},
};

// Each mixed line gets one of these inside its message.
constexpr std::string_view kBadBytes[] = {"\xFF",         "\xE2\x82",         "\xC0\xAF",
                                          "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80\x80"};

// Buffered binary output that counts the bytes handed to it; that count, not the file's size,
// tells the generators when to stop.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& out)
      : f_(std::fopen(out.c_str(), "wb"), &std::fclose), iobuf_(1 << 22) {
    if (!f_) throw std::runtime_error("cannot create " + out.string());
    // A 4 MiB full buffer sends the many short line writes to the OS in large blocks; setvbuf must
    // come before any output on the stream.
    std::setvbuf(f_.get(), iobuf_.data(), _IOFBF, iobuf_.size());
  }
  void put(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f_.get());
    written_ += s.size();
  }
  std::uint64_t written() const { return written_; }
  void finish(const std::filesystem::path& out) {
    // Flushing here turns a failed buffered write into an exception before the file is closed.
    if (std::fflush(f_.get()) != 0) throw std::runtime_error("cannot write " + out.string());
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f_;
  std::vector<char> iobuf_;
  std::uint64_t written_ = 0;
};

// "YYYY-MM-DD HH:MM:SS,mmm"
class Stamper {
 public:
  // Example: secs 90061 and millis 7 give day 1 and second-of-day 3661, so the time part is
  // 01:01:01,007.
  std::string at(std::int64_t secs, int millis) {
    const std::int64_t day = secs / 86400;
    // The date text is rebuilt only when the day changes, which consecutive lines rarely do.
    if (day != cached_day_) {
      date_ = time::iso_date(time::civil_from_days(day));
      cached_day_ = day;
    }
    const int sod = static_cast<int>(secs % 86400);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d,%03d", date_.c_str(), sod / 3600,
                  sod / 60 % 60, sod % 60, millis);
    return buf;
  }

 private:
  std::int64_t cached_day_ = -1;
  std::string date_;
};

// A JSON-like payload of order-book rows, about `bytes` long.
std::string payload(std::mt19937_64& rng, std::size_t bytes) {
  std::string out = "{\"book\": [";
  char row[96];
  // Rows are appended until the text reaches `bytes`, so it runs past by up to one row plus the
  // closing brackets.
  while (out.size() < bytes) {
    const int n = std::snprintf(row, sizeof row, "{\"px\": %llu.%02llu, \"qty\": %llu.%03llu}, ",
                                static_cast<unsigned long long>(rng() % 90000 + 1000),
                                static_cast<unsigned long long>(rng() % 100),
                                static_cast<unsigned long long>(rng() % 500),
                                static_cast<unsigned long long>(rng() % 1000));
    out.append(row, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

void write_lines(Writer& w, const TargetLogSpec& spec, const Template* templates, std::size_t count,
                 bool bad_bytes) {
  std::vector<int> table;
  // Each template index repeats weight times, so one uniform draw over the table picks a template
  // with probability weight over the table length.
  for (std::size_t i = 0; i < count; ++i) table.insert(table.end(), templates[i].weight, i);
  std::mt19937_64 rng(spec.seed);
  const auto span = static_cast<std::int64_t>(spec.span_days * 86400);
  const std::int64_t start = spec.end_epoch_seconds - span;
  Stamper stamper;
  std::string line;
  // The check comes before each write, so the file passes spec.bytes by at most one line. Example:
  // with span_days 30 and half the bytes written, the stamp is start + 1296000 s, mid-span;
  // written stays below spec.bytes, so no stamp reaches the end.
  while (w.written() < spec.bytes) {
    // Time follows the bytes written, so the file ends at the end stamp whatever its size.
    const std::int64_t secs = start + static_cast<std::int64_t>(static_cast<double>(span) *
                                                                static_cast<double>(w.written()) /
                                                                static_cast<double>(spec.bytes));
    const Template& t = templates[table[rng() % table.size()]];
    line.clear();
    // Unstamped templates are traceback lines, which read as continuations of the line above.
    if (t.stamped) line = stamper.at(secs, static_cast<int>(rng() % 1000));
    if (bad_bytes) {
      // at lies from half the text length to one byte short of its end, so the stray bytes land in
      // the second half with text after them; a 40-byte text gives 20 to 39.
      const std::size_t at = t.text.size() / 2 + rng() % (t.text.size() / 2);
      line.append(t.text.substr(0, at));
      line.append(kBadBytes[rng() % std::size(kBadBytes)]);
      line.append(t.text.substr(at));
    } else {
      line.append(t.text);
    }
    line += '\n';
    w.put(line);
  }
}

}  // namespace

std::string end_stamp(const TargetLogSpec& spec) {
  return time::format_stamp(time::Instant{spec.end_epoch_seconds * time::kMicrosPerSecond});
}

void write_target_log(const std::filesystem::path& out, const TargetLogSpec& spec) {
  Writer w(out);
  std::mt19937_64 rng(spec.seed);
  Stamper stamper;
  switch (spec.shape) {
    case LogShape::kMixed:
      write_lines(w, spec, kMixed, std::size(kMixed), false);
      break;
    case LogShape::kErrorHeavy:
      write_lines(w, spec, kErrors, std::size(kErrors), false);
      break;
    case LogShape::kInvalidUtf8:
      write_lines(w, spec, kMixed, std::size(kMixed), true);
      break;
    case LogShape::kLongLines: {
      // A few payloads, reused: generating a fresh megabyte per line would dominate.
      std::vector<std::string> payloads;
      for (int i = 0; i < 8; ++i) payloads.push_back(payload(rng, 1 << 20));
      // Stamps start an hour before the end and advance 10 s per line, held at the end stamp once
      // reached.
      const std::int64_t start = spec.end_epoch_seconds - 3600;
      std::int64_t secs = start;
      while (w.written() < spec.bytes) {
        w.put(stamper.at(secs, static_cast<int>(rng() % 1000)));
        w.put(" [pellam.data] INFO: order book snapshot ");
        w.put(payloads[rng() % payloads.size()]);
        w.put("\n");
        secs = std::min<std::int64_t>(secs + 10, spec.end_epoch_seconds);
      }
      break;
    }
    case LogShape::kOneLine: {
      w.put(stamper.at(spec.end_epoch_seconds - 60, 0));
      w.put(" [pellam.data] ERROR: order book snapshot rejected: ");
      const std::string chunk = payload(rng, 1 << 20);
      while (w.written() + chunk.size() <= spec.bytes) w.put(chunk);
      // Whole chunks go out while they fit, then a cut chunk fills the rest, so the file is
      // exactly spec.bytes long when the stamp and prefix fit within it.
      w.put(std::string_view(chunk).substr(0, spec.bytes - w.written()));
      break;
    }
  }
  w.finish(out);
}

}  // namespace veltrane::bench
