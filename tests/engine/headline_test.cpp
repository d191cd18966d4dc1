/*
 * Checks headline(output, llm_ok, prompts), which picks one summary line by a fixed order of
 * rules. The order is: the first deadline whose tier is critical or expired, then the degraded
 * notice when llm_ok is false, then a count of proposed prompts, then the unavailable notice when
 * performance.available is false, and last a figures line built from performance. One table-driven
 * test walks that order and the number formatting. A second test checks that deadline entries
 * missing needed fields raise KeyError and that a figure given as text raises TypeError.
 */
#include "veltrane/engine/headline.h"

#include <gtest/gtest.h>

#include "veltrane/base/error.h"

namespace veltrane::engine::detail {
namespace {

// Exact texts expected for the degraded rule and for the rule where the P&L basis is marked
// unavailable.
const char* const kDegraded = "Veltrane analysis DEGRADED (LLM unavailable). Status data only.";
const char* const kUnavailable =
    "Veltrane: honest P&L basis unavailable this run (dashboard layer).";

// A null pointer leaves that section out of the output entirely, so the absent-section path is
// tested rather than an empty one.
Value output_with(const char* deadlines, const char* performance) {
  Value out = Value::object();
  if (deadlines) out["deadlines"] = Value::parse(deadlines);
  if (performance) out["performance"] = Value::parse(performance);
  return out;
}

TEST(Headline, FirstRuleThatAppliesWins) {
  const char* normal_critical_expired = R"([
    {"key": "a", "tier": "normal", "days_remaining": 40, "action": "x"},
    {"key": "tax_q3", "tier": "critical", "days_remaining": 5, "action": "File the return"},
    {"key": "vps", "tier": "expired", "days_remaining": -2, "action": "Renew"}])";
  const char* expired = R"([
    {"key": "vps_renewal", "tier": "expired", "days_remaining": -2,
     "action": "Renew the server"}])";
  const char* urgent = R"([{"key": "u", "tier": "urgent", "days_remaining": 9, "action": "y"}])";
  const char* unavailable = R"({"available": false, "reason": "no_reconciliation_provider"})";
  const char* figures = R"({"available": true, "closed_trades": 40, "net_pnl": 88.5,
                            "win_rate": 0.625})";
  const Value three = Value::parse(R"([{"title": "a"}, {"title": "b"}, {"title": "c"}])");
  const Value none = Value::array();

  // One row per rule: the run output, whether the LLM answered, the prompts list, and the exact
  // headline expected.
  struct Case {
    const char* name;
    Value output;
    bool llm_ok;
    Value prompts;
    std::string headline;
  };
  // The first row picks tax_q3 even though an expired entry follows it, so the first qualifying
  // entry wins, not the most severe one; the normal entry is skipped. Figures round half to even
  // on the stored value: 88.5 gives $88.50, a win rate of 0.625 gives 62%, and 0.125 gives $0.12
  // and 12%. A missing or empty performance section gives zeros. Only a boolean false for
  // available selects the unavailable notice; null and 0 fall through to the figures line.
  const Case cases[] = {
      {"first_critical_before_later_expired", output_with(normal_critical_expired, figures), true,
       none, "[CRITICAL] tax_q3: 5d -- File the return"},
      {"deadline_beats_degraded_and_prompts", output_with(normal_critical_expired, nullptr), false,
       three, "[CRITICAL] tax_q3: 5d -- File the return"},
      {"expired_negative_days", output_with(expired, nullptr), true, none,
       "[EXPIRED] vps_renewal: -2d -- Renew the server"},
      {"urgent_is_passed_over", output_with(urgent, figures), false, three, kDegraded},
      {"prompt_count", output_with(urgent, unavailable), true, three,
       "3 P0 fix(es) proposed. Review the Veltrane report."},
      {"unavailable", output_with(nullptr, unavailable), true, none, kUnavailable},
      {"figures_tie_to_even", output_with(nullptr, figures), true, none,
       "40 closed trades, $88.50 net, 62% win rate."},
      {"negative_net", output_with("[]", R"({"closed_trades": 4, "net_pnl": -3.1,
                                             "win_rate": 0.25})"),
       true, none, "4 closed trades, $-3.10 net, 25% win rate."},
      {"rounding_on_stored_value", output_with(nullptr, R"({"closed_trades": 8, "net_pnl": 0.125,
                                                          "win_rate": 0.125})"),
       true, none, "8 closed trades, $0.12 net, 12% win rate."},
      {"no_performance", output_with(nullptr, nullptr), true, none,
       "0 closed trades, $0.00 net, 0% win rate."},
      {"empty_performance", output_with(nullptr, "{}"), true, none,
       "0 closed trades, $0.00 net, 0% win rate."},
      {"available_null_is_not_false", output_with(nullptr, R"({"available": null})"), true, none,
       "0 closed trades, $0.00 net, 0% win rate."},
      {"available_zero_is_not_false", output_with(nullptr, R"({"available": 0})"), true, none,
       "0 closed trades, $0.00 net, 0% win rate."},
  };
  // The case name is streamed so that a failure says which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(headline(c.output, c.llm_ok, c.prompts), c.headline) << c.name;
  }
}

// An entry with only a key has no tier, and an expired entry lacks days_remaining; both raise
// KeyError once the entry is read. A net_pnl written as the string "12" is not converted and
// raises TypeError.
TEST(Headline, MissingDeadlineFieldsAndTextFiguresFail) {
  EXPECT_THROW(headline(output_with(R"([{"key": "a"}])", nullptr), true, Value::array()), KeyError);
  EXPECT_THROW(headline(output_with(R"([{"tier": "expired", "key": "a", "action": "x"}])", nullptr),
                        true, Value::array()),
               KeyError);
  EXPECT_THROW(headline(output_with(nullptr, R"({"net_pnl": "12"})"), true, Value::array()),
               TypeError);
}

}  // namespace
}  // namespace veltrane::engine::detail
