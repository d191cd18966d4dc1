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

struct Template {
  int weight;
  bool stamped;
  std::string_view text;
};

// Weights in parts per ten thousand lines.
constexpr Template kTemplates[] = {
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

}  // namespace

std::string end_stamp(const TargetLogSpec& spec) {
  return time::format_stamp(time::Instant{spec.end_epoch_seconds * time::kMicrosPerSecond});
}

void write_target_log(const std::filesystem::path& out, const TargetLogSpec& spec) {
  std::vector<int> table;
  for (int i = 0; i < static_cast<int>(std::size(kTemplates)); ++i) {
    table.insert(table.end(), kTemplates[i].weight, i);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(out.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error("cannot create " + out.string());
  std::vector<char> iobuf(1 << 22);
  std::setvbuf(f.get(), iobuf.data(), _IOFBF, iobuf.size());

  std::mt19937_64 rng(spec.seed);
  const std::int64_t span = static_cast<std::int64_t>(spec.span_days) * 86400;
  const std::int64_t start = spec.end_epoch_seconds - span;
  std::int64_t cached_day = -1;
  std::string date;
  std::uint64_t written = 0;
  char line[256];
  while (written < spec.bytes) {
    // Time follows the bytes written, so the file ends at the end stamp whatever its size.
    const std::int64_t secs =
        start + static_cast<std::int64_t>(static_cast<double>(span) * static_cast<double>(written) /
                                          static_cast<double>(spec.bytes));
    const Template& t = kTemplates[table[rng() % table.size()]];
    int n;
    if (t.stamped) {
      const std::int64_t day = secs / 86400;
      if (day != cached_day) {
        date = time::iso_date(time::civil_from_days(day));
        cached_day = day;
      }
      const int sod = static_cast<int>(secs % 86400);
      n = std::snprintf(line, sizeof line, "%s %02d:%02d:%02d,%03d%.*s\n", date.c_str(), sod / 3600,
                        sod / 60 % 60, sod % 60, static_cast<int>(rng() % 1000),
                        static_cast<int>(t.text.size()), t.text.data());
    } else {
      n = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(t.text.size()),
                        t.text.data());
    }
    std::fwrite(line, 1, static_cast<std::size_t>(n), f.get());
    written += static_cast<std::uint64_t>(n);
  }
  if (std::fflush(f.get()) != 0) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace veltrane::bench
