/*
 * Tests decision recording, slug lookup, entry validation and condition snapshots against a
 * temporary data directory. Store writes one report per diagnoses list under briefs/korvo, each
 * opening with a header from report::format_metadata_header. record_decision looks the slug up in
 * those reports, gates the action on the newest priority and appends one line to the ledger. The
 * tests check the returned entry, the ledger bytes and the captured log, and check that every
 * refusal leaves the ledger bytes unchanged and logs nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/ledger.h"
#include "veltrane/report.h"

namespace veltrane::ledger {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

// Builds one diagnosis object whose title repeats the slug and whose evidence basis is VERIFIED,
// so only slug and priority vary between tests.
Value diag(const char* slug, const char* priority) {
  return {{"slug", slug}, {"title", slug}, {"priority", priority}, {"evidence_basis", "VERIFIED"}};
}

// A data directory whose reports directory holds one report per header, the first newest.
class Store {
 public:
  // The first list gets day 28 and each later list a day earlier, so the file names sort with the
  // first list newest.
  explicit Store(const std::vector<Value>& diagnoses_newest_first) {
    int day = 28;
    for (const Value& diagnoses : diagnoses_newest_first) {
      const std::string date = "2026-01-" + std::to_string(day--);
      tmp_.write("briefs/korvo/" + date + "-daily.md",
                 report::format_metadata_header({.as_of = date + "T09:00:00Z",
                                                 .period = "daily",
                                                 .diagnoses = diagnoses,
                                                 .priorities = Value::object()}) +
                     "\n\n# Veltrane Report\n");
    }
  }
  fs::path data() const { return tmp_.path(); }
  fs::path reports() const { return tmp_ / "briefs/korvo"; }
  fs::path ledger() const { return ledger_path(data()); }
  Value record(const Decision& d) const { return record_decision(data(), reports(), d); }
  std::string ledger_bytes() const {
    return fs::exists(ledger()) ? tmp_.read("korvo/decisions.jsonl") : std::string("<none>");
  }
  // Exposed so tests can write straight into the data directory, such as a ledger that already
  // exists or an unreadable newer report.
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
};

TEST(RecordDecision, SeverityGates) {
  struct Case {
    const char* priority;
    const char* action;
    const char* reason;
    const char* error_type;  // nullptr: recorded
    // When error_type is set and this is nullptr, the error's type is checked but not its text.
    const char* message;
  } cases[] = {
      {"P0", "ACKNOWLEDGE", "looked at it", "P0NotDismissableError",
       "P0 items cannot be acknowledged. Two exits only: RESOLVE (inference-audited) or "
       "ACCEPT_RISK (pins in the Accepted-Risk Register)."},
      {"P0", "ACKNOWLEDGE", "", "P0NotDismissableError", nullptr},
      {"P0", "RESOLVE", "   ", "LedgerValidationError", "reason is required for P0 RESOLVE"},
      {"P0", "accept_risk", "", "LedgerValidationError", "reason is required for P0 ACCEPT_RISK"},
      {"P0", "ACCEPT_RISK", "venue fix due Friday", nullptr, nullptr},
      {"P0", "RESOLVE", "shipped", nullptr, nullptr},
      {"p0", "RESOLVE", "", "LedgerValidationError", "reason is required for P0 RESOLVE"},
      {"P1", "ACKNOWLEDGE", "", "LedgerValidationError", "reason is required for P1 ACKNOWLEDGE"},
      {"P1", "ACKNOWLEDGE", "on it", nullptr, nullptr},
      {"P1", "ACCEPT_RISK", "", nullptr, nullptr},
      {"P1", "RESOLVE", "", nullptr, nullptr},
      {"P2", "ACKNOWLEDGE", "", nullptr, nullptr},
      {"P3", "RESOLVE", "", nullptr, nullptr},
      {"", "ACKNOWLEDGE", "", nullptr, nullptr},
      {"weird", "ACKNOWLEDGE", "", nullptr, nullptr},
      {"P2", "close", "", "LedgerValidationError",
       "invalid action 'close'; must be one of ACKNOWLEDGE, ACCEPT_RISK, RESOLVE"},
      {"P2", " Close ", "", "LedgerValidationError",
       "invalid action ' Close '; must be one of ACKNOWLEDGE, ACCEPT_RISK, RESOLVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.priority) + " " + c.action + " '" + c.reason + "'");
    // Each case gets a fresh store whose single report lists feed_gap at the case's priority, so
    // every outcome depends only on the gates.
    Store store(std::vector<Value>{Value::array({diag("feed_gap", c.priority)})});
    // An earlier decision (and a torn tail) must survive a refusal byte for byte.
    store.tmp().write("korvo/decisions.jsonl",
                      "{\"slug\": \"old\", \"action\": \"RESOLVE\"}\n{\"sl");
    // The snapshot includes the torn "{\"sl" tail, so a refusal must not repair or trim it.
    const std::string before = store.ledger_bytes();
    log::LogCapture cap;
    try {
      const Value entry =
          store.record({.slug = "feed_gap", .action = c.action, .reason = c.reason});
      EXPECT_EQ(c.error_type, nullptr) << "recorded";
      // The stored action is trimmed and upper-cased, so "accept_risk" would be stored as
      // ACCEPT_RISK.
      EXPECT_EQ(entry["action"], text::upper(text::strip(c.action)));
      // The new entry must be the last one read_ledger returns, even though a torn line came
      // before it in the file.
      EXPECT_EQ(read_ledger(store.ledger()).back(), entry);
    } catch (const LedgerError& e) {
      ASSERT_NE(c.error_type, nullptr) << e.what();
      EXPECT_STREQ(e.type_name(), c.error_type);
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(store.ledger_bytes(), before);
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

// Catching through base classes shows that LedgerValidationError and UnknownSlugError both derive
// from LedgerError, which derives from Error.
TEST(RecordDecision, ErrorFamily) {
  Store store(std::vector<Value>{Value::array({diag("feed_gap", "P0")})});
  EXPECT_THROW(store.record({.slug = "feed_gap", .action = "ACKNOWLEDGE"}), LedgerValidationError);
  EXPECT_THROW(store.record({.slug = "feed_gap", .action = "ACKNOWLEDGE"}), LedgerError);
  EXPECT_THROW(store.record({.slug = "feed_gap", .action = "RESOLVE"}), LedgerError);
  EXPECT_THROW(store.record({.slug = "nope", .action = "RESOLVE"}), LedgerError);
  EXPECT_THROW(store.record({.slug = "nope", .action = "RESOLVE"}), Error);
  // The validation catch comes first, so an UnknownSlugError that also derived from
  // LedgerValidationError would be reported as a failure.
  try {
    store.record({.slug = "nope", .action = "RESOLVE"});
  } catch (const LedgerValidationError&) {
    ADD_FAILURE() << "an unknown slug is not a validation failure";
  } catch (const UnknownSlugError&) {
  }
}

// Eight reports: only the oldest lists eighth_only, so it falls outside the seven-report window.
// The third holds a bare string "text_only", which lists no slug.
TEST(RecordDecision, UnknownSlugs) {
  std::vector<Value> headers;
  for (int i = 0; i < 7; ++i) headers.push_back(Value::array({diag("recent", "P2")}));
  headers.push_back(Value::array({diag("eighth_only", "P2")}));
  headers[2] = Value::array({"text_only", diag("recent", "P2")});
  Store store(headers);

  struct Case {
    const char* slug;
    const char* message;
  } cases[] = {
      {"", "slug '' not found in any recent Veltrane report"},
      {" \t ", "slug '' not found in any recent Veltrane report"},
      {"eighth_only", "slug 'eighth_only' not found in any recent Veltrane report"},
      {"text_only", "slug 'text_only' not found in any recent Veltrane report"},
      {"Recent", "slug 'Recent' not found in any recent Veltrane report"},
      {"it's", "slug \"it's\" not found in any recent Veltrane report"},
  };
  // The messages show the slug stripped (" \t " becomes '') but case kept, and a slug containing a
  // single quote is quoted with double quotes.
  for (const Case& c : cases) {
    try {
      // An invalid action too: the lookup comes first.
      store.record({.slug = c.slug, .action = "bogus"});
      ADD_FAILURE() << c.slug;
    } catch (const UnknownSlugError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // No failed lookup may create the ledger's korvo directory.
  EXPECT_FALSE(fs::exists(store.data() / "korvo"));
  EXPECT_NO_THROW(store.record({.slug = "recent", .action = "RESOLVE"}));
}

// The seventh-newest report is in the default window but falls out when the limit is 6.
TEST(RecordDecision, OnlyTheSevenNewestReadableReportsCount) {
  std::vector<Value> headers;
  for (int i = 0; i < 7; ++i) headers.push_back(Value::array({diag("other", "P2")}));
  headers[6] = Value::array({diag("seventh", "P2")});
  Store store(headers);
  EXPECT_TRUE(lookup_slug(store.reports(), "seventh").has_value());
  EXPECT_FALSE(lookup_slug(store.reports(), "seventh", 6).has_value());
  // An unreadable newer report still uses up a place.
  store.tmp().write("briefs/korvo/2026-01-29-daily.md", "no header here\n");
  EXPECT_FALSE(lookup_slug(store.reports(), "seventh").has_value());
  // A missing reports directory yields no match rather than an exception.
  EXPECT_FALSE(lookup_slug(store.data() / "missing", "other").has_value());
}

// Listing slugs are stripped when counted, but the queried slug is not, so " a " finds nothing.
TEST(LookupSlug, PriorityFromNewestListingAndCountOfListings) {
  Store store(std::vector<Value>{
      Value::array({diag("a", "P2"), diag(" a ", "P1"), diag("b", "p0")}),
      Value::array({diag("a", "P0"), {{"slug", "c"}}}),
      Value({{"slug", "a"}}),  // not a list: lists nothing
      Value::array({{{"slug", "a"}, {"priority", 0}}}),
  });
  auto a = lookup_slug(store.reports(), "a");
  ASSERT_TRUE(a);
  // The priority comes from the first listing in the newest report, P2, not from the padded P1
  // listed after it.
  EXPECT_EQ(a->priority, "P2");
  // Listings of "a": 2 in the newest report (plain and padded), 1 in the second, 0 in the non-list
  // header and 1 in the last, so 2+1+0+1 = 4.
  EXPECT_EQ(a->times_flagged, 4);
  auto b = lookup_slug(store.reports(), "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->priority, "P0");
  EXPECT_EQ(b->times_flagged, 1);
  auto c = lookup_slug(store.reports(), "c");
  ASSERT_TRUE(c);
  // A listing without a priority gives an empty priority rather than no match.
  EXPECT_EQ(c->priority, "");
  EXPECT_FALSE(lookup_slug(store.reports(), " a ").has_value());
}

// Only the newest priority gates. P2 allows ACKNOWLEDGE without a reason, which the older P0
// listing would refuse. The two listings give times_flagged 2.
TEST(RecordDecision, GatedOnTheNewestListing) {
  Store store(std::vector<Value>{Value::array({diag("feed_gap", "P2")}),
                                 Value::array({diag("feed_gap", "P0")})});
  const Value entry = store.record({.slug = "feed_gap", .action = "ACKNOWLEDGE"});
  EXPECT_EQ(entry["condition_snapshot"].dump(),
            R"({"priority_rank":2,"priority":"P2","times_flagged":2})");
}

// Slug, action, reason and scope_note are stripped, but the operator keeps its spaces. The newest
// priority "p1" is upper-cased, and three listing reports give times_flagged 3.
TEST(RecordDecision, WritesTheEntryItReturns) {
  Store store(std::vector<Value>{Value::array({diag("stale_price_feed", "p1")}),
                                 Value::array({diag("stale_price_feed", "P1")}),
                                 Value::array({diag("stale_price_feed", "P1")})});
  log::LogCapture cap;
  const Value entry = store.record({.slug = "  stale_price_feed ",
                                    .action = " accept_risk ",
                                    .reason = "  venue fix due Friday\n",
                                    .scope_note = " ",
                                    .operator_name = " mcp "});
  const std::string bytes = store.ledger_bytes();
  ASSERT_TRUE(text::ends_with(bytes, "\n"));
  // The ledger line must be exactly format_entry of the returned entry plus one newline, with keys
  // in the order shown by kLine.
  EXPECT_EQ(format_entry(entry) + "\n", bytes);
  static const Regex kLine(
      R"(^\{"slug": "stale_price_feed", "action": "ACCEPT_RISK", "ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", )"
      R"("operator": " mcp ", "reason": "venue fix due Friday", "scope_note": "", )"
      R"("condition_snapshot": \{"priority_rank": 1, "priority": "P1", "times_flagged": 3\}\}\n$)");
  EXPECT_TRUE(kLine.search(bytes)) << bytes;
  EXPECT_EQ(cap.messages("veltrane.ledger"),
            std::vector<std::string>{"KORVO_LEDGER recorded slug='stale_price_feed' "
                                     "action=ACCEPT_RISK operator=' mcp ' priority=P1"});

  const Value second = store.record({.slug = "stale_price_feed", .action = "RESOLVE"});
  // Without operator_name, the operator defaults to "dashboard".
  EXPECT_EQ(second["operator"], "dashboard");
  // Entries are appended in call order.
  EXPECT_EQ(read_ledger(store.ledger()), (std::vector<Value>{entry, second}));
}

// The operator is stored raw in the entry, but the log message escapes the newline as \n, so the
// text cannot start a line of its own.
TEST(RecordDecision, OperatorCannotForgeALogLine) {
  Store store(std::vector<Value>{Value::array({diag("feed_gap", "P3")})});
  log::LogCapture cap;
  const Value entry =
      store.record({.slug = "feed_gap",
                    .action = "RESOLVE",
                    .operator_name = "eve\n2026-01-01 00:00:00,000 INFO x: forged"});
  EXPECT_EQ(entry["operator"], "eve\n2026-01-01 00:00:00,000 INFO x: forged");
  const auto msgs = cap.messages("veltrane.ledger");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0],
            "KORVO_LEDGER recorded slug='feed_gap' action=RESOLVE "
            "operator='eve\\n2026-01-01 00:00:00,000 INFO x: forged' priority=P3");
}

// Checks run slug, then action, then snapshot, then reason. The first case has both a blank slug
// and a bad action, and reports only the slug.
TEST(ValidateEntry, GatesInOrder) {
  const Value snap = build_condition_snapshot({.priority = "P0", .times_flagged = 1});
  struct Case {
    EntryToValidate entry;
    const char* message;  // nullptr: valid
  } cases[] = {
      {{.slug = " ", .action = "bogus", .reason = "", .condition_snapshot = nullptr},
       "slug is required"},
      {{.slug = "a", .action = "", .reason = "", .condition_snapshot = nullptr},
       "invalid action ''; must be one of ACKNOWLEDGE, ACCEPT_RISK, RESOLVE"},
      {{.slug = "a", .action = "RESOLVE", .reason = "", .condition_snapshot = Value::array()},
       "condition_snapshot (dict) is required -- it is the reopen boundary"},
      {{.slug = "a",
        .action = "RESOLVE",
        .reason = "",
        .condition_snapshot = snap,
        .current_priority = "P0"},
       "reason is required for P0 RESOLVE"},
      // The priority is upper-cased, never trimmed.
      {{.slug = "a",
        .action = "RESOLVE",
        .reason = "",
        .condition_snapshot = snap,
        .current_priority = " P0"},
       nullptr},
      {{.slug = "a",
        .action = "\tacknowledge\n",
        .reason = "",
        .condition_snapshot = Value::object(),
        .current_priority = "p2"},
       nullptr},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_entry(c.entry));
      continue;
    }
    try {
      validate_entry(c.entry);
      ADD_FAILURE() << c.message;
    } catch (const LedgerValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Only numeric extras are kept: true, "5" and null are dropped. The extra times_flagged of 9
// replaces the given 3 and stays in its fixed place.
TEST(ConditionSnapshot, KeepsOnlyNumericExtras) {
  const Value extra = {{"win_rate", 0.25}, {"flag", true},    {"note", "5"},
                       {"n", 7},           {"none", nullptr}, {"times_flagged", 9}};
  EXPECT_EQ(
      json::dumps(build_condition_snapshot({.priority = "p2", .times_flagged = 3, .extra = extra})),
      R"({"priority_rank": 2, "priority": "P2", "times_flagged": 9, "win_rate": 0.25, "n": 7})");
  // With no input, the rank is 99, the priority is empty and times_flagged is 0.
  EXPECT_EQ(json::dumps(build_condition_snapshot({})),
            R"({"priority_rank": 99, "priority": "", "times_flagged": 0})");
}

TEST(Numeric, NumbersOnly) {
  EXPECT_EQ(detail::numeric(5), 5.0);
  EXPECT_EQ(detail::numeric(0.25), 0.25);
  // A bool is not counted as a number, although JSON libraries can convert it to one.
  EXPECT_EQ(detail::numeric(true), std::nullopt);
  EXPECT_EQ(detail::numeric("5"), std::nullopt);
  EXPECT_EQ(detail::numeric(nullptr), std::nullopt);
  EXPECT_EQ(detail::numeric(Value::array({1})), std::nullopt);
  EXPECT_EQ(detail::numeric(Value::object()), std::nullopt);
}

}  // namespace
}  // namespace veltrane::ledger
